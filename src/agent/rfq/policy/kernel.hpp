#pragma once

// The lognormal ("lognormal-marginals/v1") expectations of the elementary payoffs from which
// every structure block is built, and the interpolation of an asset's total-variance grid.
// Driftless and undiscounted: the source price S is the expected price at expiry; log-returns are
// normal with total variance v (σ² times the horizon in 365-day years).
//
// This is the only floating point of policy pricing. Each formula is evaluated in the order
// written, with fdlibm's log and erfc and the correctly rounded square root, because the results
// feed exact rounding to whole micro-USD (see decimal::probability).

#include <cstdint>
#include <expected>
#include <vector>

#include "agent/rfq/policy/error.hpp"

namespace agent::rfq::policy::kernel {

using Outcome = std::expected<double, Error>;

// One point of an asset's total-variance grid.
struct GridPoint {
  std::uint64_t horizon_ms = 0;
  double total_variance = 0;

  bool operator==(const GridPoint&) const = default;
};

// Horizons strictly increasing, total variance non-decreasing.
using Grid = std::vector<GridPoint>;

enum class Spread { call, put };

// Undiscounted put and call values in price units: K·N(−d2) − S·N(−d1) and S·N(d1) − K·N(d2).
Outcome put(double s, double k, double v);
Outcome call(double s, double k, double v);
// The probabilities that the price at expiry is at or above K, N(d2), and at or below K, N(−d2).
Outcome above(double s, double k, double v);
Outcome below(double s, double k, double v);
// The expected value of a unit ramp from K1 to K2, rising (call) or falling (put); in [0, 1].
Outcome spread(Spread kind, double s, double k1, double k2, double v);
// The total variance at t ms: a grid point's own value, or linear in time between two points.
Outcome variance(const Grid& grid, std::uint64_t t_ms);

}  // namespace agent::rfq::policy::kernel
