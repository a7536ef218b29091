/*
 * Converts 128-bit integers to decimal text and back; parsing takes no sign, so negative output
 * cannot be read back by it.
 */
#include "util/int128.hpp"

#include <algorithm>

namespace util {

std::string to_decimal(Int128 value) {
  // Work with the magnitude as unsigned, so that the smallest value has one too.
  const bool negative = value < 0;
  // Negating the smallest value as signed would overflow; unsigned subtraction wraps to its exact
  // magnitude.
  auto magnitude = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                            : static_cast<unsigned __int128>(value);
  std::string out;
  // Digits come out last first and are reversed below; the body runs once even for 0, giving "0".
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Int128> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "42" goes 0, 4, 4 * 10 + 2 = 42; either step may overflow.
    const auto times_ten = checked_mul(value, 10);
    if (!times_ten) return std::nullopt;
    const auto next = checked_add(*times_ten, c - '0');
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

}  // namespace util
