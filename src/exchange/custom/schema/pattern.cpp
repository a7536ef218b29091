#include "exchange/custom/schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

namespace exchange::custom::schema {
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

// Rewrites the ECMAScript constructs whose meaning PCRE2 does not share.
std::string to_pcre2(std::string_view ecma) {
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
      if (next == 's' || next == 'S') {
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
  const std::string translated = to_pcre2(ecma);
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

}  // namespace exchange::custom::schema
