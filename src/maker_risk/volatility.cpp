/*
 * Checks volatility curves by comparing total variance across the horizons.
 */
#include "maker_risk/volatility.hpp"

namespace maker_risk {

double year_fraction(std::size_t node) {
  return static_cast<double>(kHorizonSeconds[node]) / static_cast<double>(kYearSeconds);
}

double node_variance(double vol, std::size_t node) { return vol * vol * year_fraction(node); }

bool valid_curve(const Curve& vols) {
  for (const double v : vols) {
    if (!positive_finite(v) || v > kMaxVol) return false;
  }
  for (std::size_t i = 1; i < vols.size(); ++i) {
    // Volatility itself may fall: after 1.0 at 1m, about 0.448 at 5m still passes, since 0.448² ×
    // 5 exceeds 1.
    if (!(node_variance(vols[i], i) >= node_variance(vols[i - 1], i - 1))) return false;
  }
  return true;
}

}  // namespace maker_risk
