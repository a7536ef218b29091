#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

namespace detail {
// Objects of a parsed text that held a key more than once (the object's storage, the key).
using RepeatedKeys = std::set<std::pair<const void*, std::string>, std::less<>>;
}  // namespace detail

// While alive, every read on this thread that was not given repeated keys of its own sees these:
// the keys given twice in the text that the values being read were parsed from. A decoder that
// parses a text once and hands parts of it to many readers (a frame and its payload) holds one for
// the whole decode, so that every record in it refuses a repeated key.
class RepeatedKeysScope {
 public:
  explicit RepeatedKeysScope(const detail::RepeatedKeys* repeated);
  ~RepeatedKeysScope();
  RepeatedKeysScope(const RepeatedKeysScope&) = delete;
  RepeatedKeysScope& operator=(const RepeatedKeysScope&) = delete;

  static const detail::RepeatedKeys* current();

 private:
  const detail::RepeatedKeys* previous_;
};

// The state of one read: the failure, once there is one, and the path to it. Codecs return false
// after recording a failure through one of the methods below, which all return false too:
//   if (!in.is_string()) return cx.invalid_type(in, "a decimal string");
class ReadContext {
 public:
  ReadContext() : repeated_(RepeatedKeysScope::current()) {}
  explicit ReadContext(const detail::RepeatedKeys* repeated) : repeated_(repeated) {}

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

  ReadError take_error();

 private:
  std::string message_;
  std::vector<std::string> segments_;  // innermost first
  const detail::RepeatedKeys* repeated_ = nullptr;
};

// How a failure names a JSON value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// One path segment: ".name" for plain names, "[\"odd name\"]" otherwise, "[3]" for an index.
void append_member_segment(std::string& path, std::string_view name);
void append_index_segment(std::string& path, std::size_t index);

}  // namespace util::json
