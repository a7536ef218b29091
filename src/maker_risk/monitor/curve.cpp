/*
 * Starts each of the six nodes at the realised volatility and raises it only where the asset's
 * floor is higher, recording per node which of the two supplied the value.
 */
#include "maker_risk/monitor/curve.hpp"

#include <cmath>

namespace maker_risk::monitor {

std::optional<MonitoredCurve> curve_from(const std::map<std::string, AssetLimits>& assets,
                                         double realized, std::string_view asset) {
  if (!positive_finite(realized) || realized > kMaxVol) return std::nullopt;
  std::optional<Curve> floor;
  if (const auto limits = assets.find(std::string(asset)); limits != assets.end()) {
    floor = limits->second.floor_vol;
  }
  MonitoredCurve out;
  for (std::size_t i = 0; i < out.vols.size(); ++i) {
    out.vols[i] = realized;
    out.sources[i] = "rv1h";
    // Strictly greater, so a tie stays "rv1h": with 0.5 realised, a floor of 0.6 wins and one of
    // 0.5 does not.
    if (floor && !std::isnan((*floor)[i]) && (*floor)[i] > realized) {
      out.vols[i] = (*floor)[i];
      out.sources[i] = "floor";
    }
  }
  if (!valid_curve(out.vols)) return std::nullopt;
  return out;
}

}  // namespace maker_risk::monitor
