#pragma once

// Signed 128-bit integers for exact money sums: checked arithmetic and decimal text.

#include <optional>
#include <string>
#include <string_view>

namespace util {

using Int128 = __int128;

inline constexpr Int128 kInt128Max = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);
inline constexpr Int128 kInt128Min = -kInt128Max - 1;

// Each gives nothing when the exact result does not fit.
inline std::optional<Int128> checked_add(Int128 a, Int128 b) {
  Int128 out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
inline std::optional<Int128> checked_sub(Int128 a, Int128 b) {
  Int128 out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}
inline std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  Int128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Base 10, a leading "-" when negative, no separators ("-6320000").
std::string to_decimal(Int128 value);

// Only ASCII digits, at least one (leading zeros allowed); nothing for any other text or a value
// beyond the largest Int128.
std::optional<Int128> parse_digits(std::string_view text);

}  // namespace util
