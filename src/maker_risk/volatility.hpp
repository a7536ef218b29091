#pragma once

// The six sheet horizons and the rules every volatility curve of the sheet lane follows.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace maker_risk {

// "1m", "5m", "15m", "1h", "4h", "1d", in seconds; per-horizon values are always in this order.
inline constexpr std::array<std::int64_t, 6> kHorizonSeconds{60, 300, 900, 3'600, 14'400, 86'400};
inline constexpr std::int64_t kYearSeconds = 31'536'000;
inline constexpr double kMaxVol = 10;

// Six annualised volatilities, one per horizon.
using Curve = std::array<double, 6>;

// Greater than 0 and neither infinite nor not-a-number: the smallest subnormals count, zero and
// negative zero do not.
inline bool positive_finite(double value) {
  return value > 0 && std::isfinite(value);
}

// The horizon's length as a fraction of the year: the quotient of the two integers.
double year_fraction(std::size_t node);

// The total variance of a node: v × v × its year fraction.
double node_variance(double vol, std::size_t node);

// Every volatility positive finite and at most 10, and the total variance never falling from one
// node to the next (equal is allowed).
bool valid_curve(const Curve& vols);

}  // namespace maker_risk
