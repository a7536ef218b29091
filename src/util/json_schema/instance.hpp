#pragma once

// How JSON Schema sees an instance: numbers by their mathematical value (1, 1.0 and 1e0 are the
// same number; an integer is any number without a fraction), and equality and hashing that follow
// it. Comparisons are exact: a 64-bit integer is never rounded through a double.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace util::json_schema {

// A JSON number as nlohmann holds it.
struct Number {
  enum class Kind : std::uint8_t { signed_integer, unsigned_integer, floating };
  Kind kind = Kind::signed_integer;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;

  static std::optional<Number> of(const nlohmann::json& value);
};

// -1, 0 or 1 as a is below, equal to or above b, by exact value.
int compare(const Number& a, const Number& b);

// True when value / divisor is a whole number, computed exactly on the numbers' decimals: a number
// read into a double counts as the shortest decimal that reads back as that double (the text it
// was written as, for texts of up to 15 significant digits), so 0.07 is a multiple of 0.01. The
// divisor is positive.
bool is_multiple_of(const Number& value, const Number& divisor);

// True for JSON integers and for finite floating-point numbers without a fraction.
bool is_integer(const nlohmann::json& value);

// The result of a comparison that gives up beyond a nesting depth rather than exhaust the stack.
enum class Equality : std::uint8_t { equal, different, too_deep };

// JSON Schema equality: numbers by value, strings by bytes, arrays element by element, objects by
// their members regardless of order. `depth` is how many more levels of nesting may be entered.
Equality equal(const nlohmann::json& a, const nlohmann::json& b, int depth);

// A hash consistent with `equal`, or nothing when the value is nested deeper than `depth`.
std::optional<std::uint64_t> hash(const nlohmann::json& value, int depth);

}  // namespace util::json_schema
