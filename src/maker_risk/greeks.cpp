/*
 * Prices a digital contract in two steps: variance reads the total variance for the horizon off
 * the curve, then digital turns it into a normal probability and its slopes. Failures come back as
 * an empty optional, so callers never receive a partial result.
 */
#include "maker_risk/greeks.hpp"

#include <cmath>
#include <numbers>

namespace maker_risk::greeks {
namespace {

constexpr double kYear = static_cast<double>(kYearSeconds);

}  // namespace

std::optional<double> variance(const Curve& curve, double horizon) {
  if (!valid_curve(curve)) return std::nullopt;
  if (!positive_finite(horizon)) return std::nullopt;
  const double t = horizon / kYear;
  double result = 0;
  if (horizon <= static_cast<double>(kHorizonSeconds.front())) {
    result = curve.front() * curve.front() * t;
  } else if (horizon >= static_cast<double>(kHorizonSeconds.back())) {
    result = curve.back() * curve.back() * t;
  } else {
    // The horizon lies strictly between the first and last nodes here, so the search stops inside
    // the array. A horizon equal to a node stops on that node and yields its own variance.
    std::size_t hi = 1;
    while (static_cast<double>(kHorizonSeconds[hi]) < horizon) ++hi;
    const std::size_t lo = hi - 1;
    const double var_lo = node_variance(curve[lo], lo);
    const double var_hi = node_variance(curve[hi], hi);
    const double t_lo = year_fraction(lo);
    const double t_hi = year_fraction(hi);
    result = var_lo + (t - t_lo) * (var_hi - var_lo) / (t_hi - t_lo);
  }
  // Squaring and scaling can underflow to zero or overflow, and digital divides by the root of
  // this result.
  if (!positive_finite(result)) return std::nullopt;
  return result;
}

std::optional<DigitalGreeks> digital(const Curve& curve, bool above, double spot, double strike,
                                     double horizon, double quantity) {
  if (!positive_finite(spot) || !positive_finite(strike) || !std::isfinite(quantity)) {
    return std::nullopt;
  }
  const auto v = variance(curve, horizon);
  if (!v) return std::nullopt;
  const double big_v = *v;
  const double t = horizon / kYear;
  const double w = std::sqrt(big_v);
  // The single flat volatility that gives the same total variance over this horizon; vega is taken
  // against it.
  const double sigma = std::sqrt(big_v / t);
  const double l = std::log(spot / strike);
  const double d = (l - 0.5 * big_v) / w;
  const double s = above ? 1.0 : -1.0;
  DigitalGreeks out;
  // This is the normal probability of s * d, so the above and below values of one strike add up to
  // 1. With d at 0 both are 0.5. Unlike delta and vega, it isn't multiplied by quantity.
  out.value = 0.5 * std::erfc((s * d) / (-std::numbers::sqrt2));
  const double n = std::exp(-0.5 * d * d) / std::sqrt(6.283185307179586);
  out.delta = s * n / w * quantity;
  // Raising volatility lowers d by the bracketed amount, hence the minus sign. With spot at the
  // strike, a long above position therefore has negative vega.
  out.vega = (l / (sigma * sigma * std::sqrt(t)) + 0.5 * std::sqrt(t)) * (s * n) * (-0.01) * quantity;
  if (!std::isfinite(out.value) || !std::isfinite(out.delta) || !std::isfinite(out.vega)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace maker_risk::greeks
