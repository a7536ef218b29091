/*
 * Builds the text of reading failures and the path to the value that failed. A reader records a
 * failure through fail or one of the methods that word a message and pass it to fail. While false
 * travels outwards, each container adds its own segment with at_member or at_index, and take_error
 * finally joins the segments into one path. The free functions turn values and names into the
 * wording used in those messages.
 */
#include "util/json/read_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/json/parsed_text.hpp"
#include "util/json/writer.hpp"
#include "util/text/utf8.hpp"

namespace util::json {
namespace {

// A double as a failure shows it: the shortest digits that read back as the same number, never in
// exponent form, with ".0" for whole numbers ("3.0", "0.1", "-0.0").
std::string show_double(double value) {
  // NaN and the infinities leave first, since they have no digits and must not get the ".0" added
  // below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed form can be long: the largest double has 309 digits before the point, and the smallest
  // ones need over 320 places after it. 400 bytes hold both, so the result of to_chars is not
  // checked.
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, end.ptr);
  // Keeps a whole double apart from an integer: 3.0 comes out of to_chars as "3" and is shown as
  // "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, code_point, 16);
  out += "\\u{";
  out.append(buffer, end.ptr);
  out += '}';
}

// A string as a failure shows it: in double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\u{1b}").
std::string show_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const auto sequence = util::text::decode_at(s, i);
    // A length of zero means no valid sequence starts here; i must still advance or the loop would
    // not end.
    if (sequence.length == 0) {
      // One byte at a time, so that every byte of a broken sequence shows as a replacement.
      ++i;
      out += "\xEF\xBF\xBD";
      continue;
    }
    i += sequence.length;
    const std::uint32_t cp = sequence.code_point;
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Covers the control characters without a short escape above, then DEL and the C1 range,
        // 0x7F to 0x9F.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_hex_escape(out, cp);
        } else {
          // Copies the original bytes of the sequence, so valid text beyond ASCII is shown
          // unchanged.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

// Expects at least one name, as an empty list would leave a bare "one of "; callers word that case
// themselves. Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
void append_one_of(std::string& out, std::span<const std::string> names) {
  const auto quoted = [&](const std::string& name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
}

// Accepts ASCII letters, digits and underscores, with no digit first: "kind_2" is plain, while
// "2nd", "a.b" and the empty name are not and go into brackets, which keeps the dots in a path
// unambiguous.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string ReadError::sentence() const {
  if (path.empty()) return message;
  return path + ": " + message;
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Signed and unsigned integers are fetched by their own type, so that values above the signed
    // 64-bit maximum print correctly.
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float: return "floating point `" + show_double(value.get<double>()) + "`";
    case Type::string: return "string " + show_string(value.get_ref<const std::string&>());
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
    case Type::discarded: break;
  }
  return "unit value";
}

void append_member_segment(std::string& path, std::string_view name) {
  if (is_plain_name(name)) {
    path += '.';
    path += name;
  } else {
    path += '[';
    path += quote(name);
    path += ']';
  }
}

void append_index_segment(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

// Starts a new failure: an earlier message is replaced and its path dropped. Segments must
// therefore be added after this call, since any added before it are lost.
bool ReadContext::fail(std::string message) {
  message_ = std::move(message);
  segments_.clear();
  return false;
}

bool ReadContext::invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

bool ReadContext::invalid_value(const nlohmann::json& found, std::string_view expected) {
  return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

bool ReadContext::invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool ReadContext::missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

bool ReadContext::duplicate_field(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`");
}

bool ReadContext::unknown_field(std::string_view name, std::span<const std::string> expected) {
  std::string message = "unknown field `" + std::string(name) + "`, ";
  if (expected.empty()) {
    message += "there are no fields";
  } else {
    message += "expected ";
    append_one_of(message, expected);
  }
  return fail(std::move(message));
}

bool ReadContext::unknown_variant(std::string_view name, std::span<const std::string> expected) {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) {
    message += "there are no variants";
  } else {
    message += "expected ";
    append_one_of(message, expected);
  }
  return fail(std::move(message));
}

// Called after the failure is recorded, by the innermost container first; each outer one appends
// behind it.
void ReadContext::at_member(std::string_view name) {
  std::string segment;
  append_member_segment(segment, name);
  segments_.push_back(std::move(segment));
}

void ReadContext::at_index(std::size_t index) {
  std::string segment;
  append_index_segment(segment, index);
  segments_.push_back(std::move(segment));
}

bool ReadContext::repeated(const nlohmann::json& object, std::string_view key) const {
  // Without a text there is no list of repeats to ask, so the answer is false.
  return text_ != nullptr && text_->repeated(object, key);
}

bool ReadContext::begin(const nlohmann::json& value) {
  // The cheap tests come first because holds may walk the whole tree. A text without repeats has
  // nothing a copy could hide, so any value passes.
  if (text_ == nullptr || !text_->has_repeats() || text_->holds(value)) return true;
  return fail("the value read is not a part of its parsed text");
}

ReadError ReadContext::take_error() {
  ReadError error;
  // Segments were stored from the inside out, so they are joined backwards: ".kind", "[2]",
  // ".blocks" becomes ".blocks[2].kind", and the next line drops the leading dot. A path that
  // starts with an index, such as "[0].kind", has no dot to drop.
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) error.path += *it;
  if (!error.path.empty() && error.path.front() == '.') error.path.erase(0, 1);
  // The message is moved out and the segments are cleared, so the failure can be taken only once.
  error.message = std::move(message_);
  segments_.clear();
  return error;
}

}  // namespace util::json
