#pragma once

// Values that recur in the maker risk model: exact USD amounts (the reader of limit texts and the
// money text of the views), decimal floats, and the rules on symbols, ids and quantities.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "util/int128.hpp"

namespace maker_risk {

// An exact non-negative USD decimal with at most six fraction digits ("12.5", "5.", "0") as
// micro-USD; nothing for a sign, an exponent, a space, a second point, a seventh fraction digit,
// an empty whole part or more than 2^64 - 1 micro-USD. Nothing is rounded.
std::optional<std::uint64_t> money_micro(std::string_view text);

// A non-negative micro-USD amount as dollars with exactly six decimals (12500000 -> "12.500000",
// 0 -> "0.000000").
std::string money_text(util::Int128 micros);

inline constexpr std::int64_t kDayMs = 86'400'000;

// The start of the UTC day holding the instant `now` (ms, rounded toward minus infinity), wide
// enough for any instant.
inline util::Int128 day_start(std::int64_t now) {
  util::Int128 rest = now % kDayMs;
  if (rest < 0) rest += kDayMs;
  return static_cast<util::Int128>(now) - rest;
}

// a − b, held at the signed 64-bit limits.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A decimal floating-point text (an optional sign, digits with an optional point and fraction,
// at least one digit, an optional exponent; no spaces, no hexadecimal, no "inf" or "nan") rounded
// to the nearest double; nothing for other text or a value beyond the double range.
std::optional<double> decimal_float(std::string_view text);

// An asset symbol: 1 to 32 bytes, an upper-case ASCII letter first, then upper-case letters and
// digits.
bool asset_symbol(std::string_view text);
// An identifier: 1 to 128 bytes of any content.
inline bool identifier(std::string_view text) { return !text.empty() && text.size() <= 128; }
// A whole quantity: 1 to 2^53 - 1.
inline bool whole_quantity(std::uint64_t value) {
  return value >= 1 && value <= 9'007'199'254'740'991;
}

}  // namespace maker_risk
