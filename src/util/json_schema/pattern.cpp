#include "util/json_schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace util::json_schema {
namespace {

// ECMAScript's white space and line terminators (its `\s`), as the body of a character class.
// Written with `\u` escapes, which PCRE2 reads in its ECMAScript mode.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\x0b\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";

// Everything else (its `\S`), as ranges, so that it also fits inside another class.
constexpr std::string_view kNonSpaceClass =
    "\\x00-\\x08\\x0e-\\x1f\\x21-\\x9f\\u00a1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027\\u202a-\\u202e"
    "\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\ufefe\\uff00-\\u{10ffff}";

// ECMAScript's `.`: any character but a line terminator.
constexpr std::string_view kAnyButLineTerminator = "[^\\n\\r\\u2028\\u2029]";

// Limits on one search. The match limit bounds backtracking (and the time it takes) for the
// interpreter and the JIT alike; the depth and heap limits bound the interpreter's memory.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKibibytes = 64 * 1024;

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;

// ECMAScript's General_Category values by every name it accepts (short, long, alias), as the
// short names PCRE2 knows.
constexpr auto kCategories = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"C", "C"},   {"Other", "C"},   {"Cc", "Cc"}, {"Control", "Cc"}, {"cntrl", "Cc"},
    {"Cf", "Cf"}, {"Format", "Cf"}, {"Cn", "Cn"}, {"Unassigned", "Cn"}, {"Co", "Co"},
    {"Private_Use", "Co"}, {"Cs", "Cs"}, {"Surrogate", "Cs"}, {"L", "L"}, {"Letter", "L"},
    {"LC", "LC"}, {"Cased_Letter", "LC"}, {"Ll", "Ll"}, {"Lowercase_Letter", "Ll"}, {"Lm", "Lm"},
    {"Modifier_Letter", "Lm"}, {"Lo", "Lo"}, {"Other_Letter", "Lo"}, {"Lt", "Lt"},
    {"Titlecase_Letter", "Lt"}, {"Lu", "Lu"}, {"Uppercase_Letter", "Lu"}, {"M", "M"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Mc", "Mc"}, {"Spacing_Mark", "Mc"}, {"Me", "Me"},
    {"Enclosing_Mark", "Me"}, {"Mn", "Mn"}, {"Nonspacing_Mark", "Mn"}, {"N", "N"}, {"Number", "N"},
    {"Nd", "Nd"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Nl", "Nl"}, {"Letter_Number", "Nl"},
    {"No", "No"}, {"Other_Number", "No"}, {"P", "P"}, {"Punctuation", "P"}, {"punct", "P"},
    {"Pc", "Pc"}, {"Connector_Punctuation", "Pc"}, {"Pd", "Pd"}, {"Dash_Punctuation", "Pd"},
    {"Pe", "Pe"}, {"Close_Punctuation", "Pe"}, {"Pf", "Pf"}, {"Final_Punctuation", "Pf"},
    {"Pi", "Pi"}, {"Initial_Punctuation", "Pi"}, {"Po", "Po"}, {"Other_Punctuation", "Po"},
    {"Ps", "Ps"}, {"Open_Punctuation", "Ps"}, {"S", "S"}, {"Symbol", "S"}, {"Sc", "Sc"},
    {"Currency_Symbol", "Sc"}, {"Sk", "Sk"}, {"Modifier_Symbol", "Sk"}, {"Sm", "Sm"},
    {"Math_Symbol", "Sm"}, {"So", "So"}, {"Other_Symbol", "So"}, {"Z", "Z"}, {"Separator", "Z"},
    {"Zl", "Zl"}, {"Line_Separator", "Zl"}, {"Zp", "Zp"}, {"Paragraph_Separator", "Zp"},
    {"Zs", "Zs"}, {"Space_Separator", "Zs"},
});

// ECMAScript's binary properties, by every name it accepts. PCRE2 knows them by the same names
// (it lacks Changes_When_NFKC_Casefolded, which it then refuses); Assigned is written as not Cn.
constexpr auto kBinaryProperties = std::to_array<std::string_view>({
    "ASCII", "ASCII_Hex_Digit", "AHex", "Alphabetic", "Alpha", "Any", "Assigned", "Bidi_Control", "Bidi_C",
    "Bidi_Mirrored", "Bidi_M", "Case_Ignorable", "CI", "Cased", "Changes_When_Casefolded", "CWCF",
    "Changes_When_Casemapped", "CWCM", "Changes_When_Lowercased", "CWL", "Changes_When_NFKC_Casefolded",
    "CWKCF", "Changes_When_Titlecased", "CWT", "Changes_When_Uppercased", "CWU", "Dash",
    "Default_Ignorable_Code_Point", "DI", "Deprecated", "Dep", "Diacritic", "Dia", "Emoji", "Emoji_Component",
    "EComp", "Emoji_Modifier", "EMod", "Emoji_Modifier_Base", "EBase", "Emoji_Presentation", "EPres",
    "Extended_Pictographic", "ExtPict", "Extender", "Ext", "Grapheme_Base", "Gr_Base", "Grapheme_Extend",
    "Gr_Ext", "Hex_Digit", "Hex", "IDS_Binary_Operator", "IDSB", "IDS_Trinary_Operator", "IDST",
    "ID_Continue", "IDC", "ID_Start", "IDS", "Ideographic", "Ideo", "Join_Control", "Join_C",
    "Logical_Order_Exception", "LOE", "Lowercase", "Lower", "Math", "Noncharacter_Code_Point", "NChar",
    "Pattern_Syntax", "Pat_Syn", "Pattern_White_Space", "Pat_WS", "Quotation_Mark", "QMark", "Radical",
    "Regional_Indicator", "RI", "Sentence_Terminal", "STerm", "Soft_Dotted", "SD", "Terminal_Punctuation",
    "Term", "Unified_Ideograph", "UIdeo", "Uppercase", "Upper", "Variation_Selector", "VS", "White_Space",
    "space", "XID_Continue", "XIDC", "XID_Start", "XIDS",
});

std::optional<std::string_view> category(std::string_view name) {
  for (const auto& [ecma, pcre2] : kCategories) {
    if (ecma == name) return pcre2;
  }
  return std::nullopt;
}

// A property escape's body, "Letter" or "Script=Greek", as PCRE2 writes it (with `negated` for
// \P): nothing for a name ECMAScript does not know. Names are matched exactly, as ECMAScript does.
std::optional<std::string> property_to_pcre2(std::string_view name, bool negated) {
  const auto escape = [&](std::string_view body, bool negate) {
    return std::string(negate ? "\\P{" : "\\p{") + std::string(body) + "}";
  };
  if (const auto equals = name.find('='); equals != std::string_view::npos) {
    const std::string_view key = name.substr(0, equals), value = name.substr(equals + 1);
    if (key == "General_Category" || key == "gc") {
      const auto short_name = category(value);
      return short_name ? std::optional(escape(*short_name, negated)) : std::nullopt;
    }
    if (value.empty() || value.find_first_of("{}\\") != std::string_view::npos) return std::nullopt;
    if (key == "Script" || key == "sc") return escape("sc:" + std::string(value), negated);
    if (key == "Script_Extensions" || key == "scx") return escape("scx:" + std::string(value), negated);
    return std::nullopt;
  }
  if (const auto short_name = category(name)) return escape(*short_name, negated);
  if (name == "Assigned") return escape("Cn", !negated);
  if (std::find(kBinaryProperties.begin(), kBinaryProperties.end(), name) != kBinaryProperties.end()) {
    return escape(name, negated);
  }
  return std::nullopt;
}

// Rewrites the ECMAScript constructs whose meaning PCRE2 does not share. Fails with the name of a
// Unicode property that ECMAScript does not know.
util::Result<std::string> to_pcre2(std::string_view ecma) {
  std::string out;
  out.reserve(ecma.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < ecma.size(); ++i) {
    const char c = ecma[i];
    if (c == '\\') {
      if (i + 1 >= ecma.size()) {
        out += c;  // a trailing backslash: PCRE2 refuses it
        continue;
      }
      const char next = ecma[++i];
      if ((next == 'p' || next == 'P') && i + 1 < ecma.size() && ecma[i + 1] == '{') {
        const auto close = ecma.find('}', i + 2);
        const std::string_view name =
            ecma.substr(i + 2, close == std::string_view::npos ? std::string_view::npos : close - i - 2);
        const auto property = close == std::string_view::npos ? std::nullopt : property_to_pcre2(name, next == 'P');
        if (!property) return util::fail("unknown Unicode property \"" + std::string(name) + "\"");
        out += *property;
        i = close;
      } else if (next == 's' || next == 'S') {
        const std::string_view body = next == 's' ? kSpaceClass : kNonSpaceClass;
        if (in_class) {
          out += body;
        } else {
          out += '[';
          out += body;
          out += ']';
        }
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[') {
        out += "\\[";  // a literal in ECMAScript, never the start of a POSIX class
        continue;
      }
      out += c;
      continue;
    }
    if (c == '[') {
      const std::string_view rest = ecma.substr(i);
      if (rest.starts_with("[]")) {  // matches nothing
        out += "(?!)";
        i += 1;
        continue;
      }
      if (rest.starts_with("[^]")) {  // matches any character
        out += "(?s:.)";
        i += 2;
        continue;
      }
      in_class = true;
      out += c;
      if (rest.starts_with("[^")) {
        out += '^';
        ++i;
      }
      continue;
    }
    if (c == '.') {
      out += kAnyButLineTerminator;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;

  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

MatchScratch::~MatchScratch() { pcre2_match_data_free(data_); }

pcre2_match_data* MatchScratch::data() {
  if (data_ == nullptr) data_ = pcre2_match_data_create(1, nullptr);
  return data_;
}

Pattern::Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

util::Result<Pattern> Pattern::compile(std::string_view ecma) {
  const auto rewritten = to_pcre2(ecma);
  if (!rewritten) return util::fail("Invalid pattern \"" + std::string(ecma) + "\": " + rewritten.error());
  const std::string& translated = *rewritten;
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  if (compile_context == nullptr) return util::fail("Could not compile the pattern \"" + std::string(ecma) + "\"");
  pcre2_set_compile_extra_options(compile_context, PCRE2_EXTRA_ALT_BSUX);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   kCompileOptions, &error, &offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return util::fail("Invalid pattern \"" + std::string(ecma) +
                      "\": " + reinterpret_cast<const char*>(message.data()));
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) return util::fail("Could not compile the pattern \"" + std::string(ecma) + "\"");
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  pcre2_set_depth_limit(compiled->context, kDepthLimit);
  pcre2_set_heap_limit(compiled->context, kHeapLimitKibibytes);
  return Pattern(std::move(compiled));
}

Match Pattern::search(std::string_view text, MatchScratch& scratch) const {
  pcre2_match_data* data = scratch.data();
  if (data == nullptr) return Match::too_complex;
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             data, compiled_->context);
  if (rc >= 0) return Match::found;  // 0: found, with more groups than the match block records
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      return Match::too_complex;
    default:
      return Match::not_found;  // no match, or text that is not well-formed UTF-8
  }
}

}  // namespace util::json_schema
