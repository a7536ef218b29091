#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util::json {

// A reading failure: where it happened and what went wrong.
//   path     the member that failed, e.g. "blocks[2].kind"; empty for the value itself
//   message  the reader's own words, e.g. "unknown variant `x`, expected `a` or `b`"
struct ReadError {
  std::string path;
  std::string message;

  // "blocks[2].kind: unknown variant ..." or the bare message when the path is empty.
  std::string sentence() const;
};

class ParsedText;

// The state of one read: the failure, once there is one, and the path to it. Codecs return false
// after recording a failure through one of the methods below, which all return false too:
//   if (!in.is_string()) return cx.invalid_type(in, "a decimal string");
//
// A read of an in-memory value cannot see repeated keys (they were merged before). A read of a
// value inside a ParsedText is given that text, and then every record in the value refuses a key
// the text gave twice.
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(const ParsedText& text) : text_(&text) {}

  // A new, clean context over the same text, for a trial read whose failure is dropped.
  ReadContext fresh() const {
    ReadContext out;
    out.text_ = text_;
    return out;
  }

  // Any message: "Expected a bounded exact decimal string".
  bool fail(std::string message);
  // "invalid type: integer `5`, expected a string"
  bool invalid_type(const nlohmann::json& found, std::string_view expected);
  // "invalid value: integer `-1`, expected u64"
  bool invalid_value(const nlohmann::json& found, std::string_view expected);
  // "invalid length 3, expected struct Band with 2 elements"
  bool invalid_length(std::size_t length, std::string_view expected);
  // "missing field `name`"
  bool missing_field(std::string_view name);
  // "duplicate field `name`"
  bool duplicate_field(std::string_view name);
  // "unknown field `name`, expected `a` or `b`" ("there are no fields" when `expected` is empty)
  bool unknown_field(std::string_view name, std::span<const std::string> expected);
  // "unknown variant `x`, expected one of `a`, `b`, `c`"
  bool unknown_variant(std::string_view name, std::span<const std::string> expected);

  // While a failure travels outwards, each container names the place it came from.
  void at_member(std::string_view name);
  void at_index(std::size_t index);

  // True when `object` came from text that held `key` twice in it (reading straight from text).
  bool repeated(const nlohmann::json& object, std::string_view key) const;

  // Before a read of `value`: false, with a failure, when the context's text has repeats and
  // `value` is not a part of that text (a copy would hide them).
  bool begin(const nlohmann::json& value);

  ReadError take_error();

 private:
  std::string message_;
  std::vector<std::string> segments_;  // innermost first
  const ParsedText* text_ = nullptr;
};

// How a failure names a JSON value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// One path segment: ".name" for plain names, "[\"odd name\"]" otherwise, "[3]" for an index.
void append_member_segment(std::string& path, std::string_view name);
void append_index_segment(std::string& path, std::size_t index);

}  // namespace util::json
