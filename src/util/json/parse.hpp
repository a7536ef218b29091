#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/read_context.hpp"
#include "util/result.hpp"

namespace util::json {

// Bounds for JSON text that comes from outside.
struct Limits {
  std::size_t max_bytes = std::size_t{16} * 1024 * 1024;
  // Arrays and objects nested deeper than this are refused ("[[1]]" is two levels).
  std::size_t max_depth = 128;
};

// Parses one JSON text strictly. Refuses, with one sentence beginning "Invalid JSON":
// anything nlohmann's parser refuses (syntax, bytes that are not UTF-8, bad escapes, trailing
// content), a key given twice in one object, nesting deeper than the limit, text longer than the
// limit, an integer that does not fit in 64 bits and a number too large for a double.
// Integers stay integers ("7"), numbers with a fraction or exponent are doubles ("7.0").
// Never throws; the parse does not recurse.
util::Result<nlohmann::json> parse_strict(std::string_view text, const Limits& limits = {});

namespace detail {

// Objects of a parsed text that held a key more than once (the object's storage, the key).
using RepeatedKeys = std::set<std::pair<const void*, std::string>, std::less<>>;

// The tree of a parse for reading records straight from text (see ParsedText): a key given twice
// keeps its last value, and the objects that held repeats are listed. `retired` holds the replaced
// values, so that the listed objects cannot be confused with new ones.
struct ReadingTree {
  nlohmann::json value;
  RepeatedKeys repeated;
  std::vector<nlohmann::json> retired;
};
util::Status parse_for_reading(std::string_view text, const Limits& limits, ReadingTree& out);

}  // namespace detail

}  // namespace util::json
