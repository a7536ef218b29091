/*
 * Computes closed-form expected values of call, put, threshold and ramp payoffs for a lognormal
 * price with total variance v. Each elementary formula first checks its inputs, then combines
 * fdlibm's log and erfc with a square root; the ramp is the difference of two calls or two puts.
 * Interpolating the grid yields a v for these formulas. No state is kept, and failures come back
 * as an Error.
 */
#include "agent/rfq/policy/kernel.hpp"

#include <cmath>

#include "agent/rfq/policy/fdlibm.hpp"

// Compiled with -ffp-contract=off and without fast-math (CMakeLists.txt): every product and sum
// below rounds on its own, in the order written.

namespace agent::rfq::policy::kernel {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kYearSeconds = 31536000.0;  // 365 days

Error invalid_input() { return {"numerical", "Invalid positive lognormal input"}; }

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// A zero v must be refused because the formulas divide by its square root.
bool valid(double s, double k, double v) {
  return positive_finite(s) && positive_finite(k) && positive_finite(v);
}

// N(x) = erfc(x / −√2) · 0.5, with the division by the negative constant.
double normal_cdf(double x) { return fdlibm::erfc(x / (-kSqrt2)) * 0.5; }

double years(std::uint64_t ms) { return (static_cast<double>(ms) / 1000.0) / kYearSeconds; }

}  // namespace

Outcome put(double s, double k, double v) {
  if (!valid(s, k, v)) return std::unexpected(invalid_input());
  const double l = fdlibm::log(s / k);
  const double root = std::sqrt(v);
  // t is −d2 and t − root is −d1. With s = k = 100 and v = 0.04, root is 0.2, t is 0.1 and t −
  // root is −0.1.
  const double t = -(l - v * 0.5) / root;
  return k * normal_cdf(t) - s * normal_cdf(t - root);
}

Outcome call(double s, double k, double v) {
  if (!valid(s, k, v)) return std::unexpected(invalid_input());
  const double l = fdlibm::log(s / k);
  const double root = std::sqrt(v);
  const double t = (l - v * 0.5) / root;
  return s * normal_cdf(root + t) - k * normal_cdf(t);
}

Outcome above(double s, double k, double v) {
  if (!valid(s, k, v)) return std::unexpected(invalid_input());
  const double l = fdlibm::log(k / s);
  // The inner quotient is −d2, and half of erfc(−d2 / √2) is N(d2).
  return fdlibm::erfc(((v * 0.5 + l) / std::sqrt(v)) / kSqrt2) * 0.5;
}

Outcome below(double s, double k, double v) {
  if (!valid(s, k, v)) return std::unexpected(invalid_input());
  const double l = fdlibm::log(k / s);
  return normal_cdf((v * 0.5 + l) / std::sqrt(v));
}

Outcome spread(Spread kind, double s, double k1, double k2, double v) {
  // The negated comparison also catches NaN strikes.
  if (!(k1 < k2) || !positive_finite(k1) || !std::isfinite(k2)) {
    return std::unexpected(Error{"numerical", "Distinct strikes collapse at model precision"});
  }
  // The more valuable leg comes first: the lower strike for calls, the higher for puts.
  const Outcome a = kind == Spread::call ? call(s, k1, v) : put(s, k2, v);
  if (!a) return a;
  const Outcome b = kind == Spread::call ? call(s, k2, v) : put(s, k1, v);
  if (!b) return b;
  return (*a - *b) / (k2 - k1);
}

Outcome variance(const Grid& grid, std::uint64_t t_ms) {
  if (grid.empty() || t_ms < grid.front().horizon_ms || t_ms > grid.back().horizon_ms) {
    return std::unexpected(
        Error{"coverage", "Time lies outside the reviewed volatility surface"});
  }
  // An exact match returns the stored value, untouched by interpolation rounding.
  for (const auto& point : grid) {
    if (point.horizon_ms == t_ms) return point.total_variance;
  }
  for (std::size_t i = 0; i + 1 < grid.size(); ++i) {
    const GridPoint& lo = grid[i];
    const GridPoint& hi = grid[i + 1];
    if (lo.horizon_ms < t_ms && t_ms < hi.horizon_ms) {
      const double tau_lo = years(lo.horizon_ms);
      return ((years(t_ms) - tau_lo) * (hi.total_variance - lo.total_variance)) /
                 (years(hi.horizon_ms) - tau_lo) +
             lo.total_variance;
    }
  }
  // Reached only if the horizons are out of order.
  return std::unexpected(Error{"coverage", "Missing volatility interval"});
}

}  // namespace agent::rfq::policy::kernel
