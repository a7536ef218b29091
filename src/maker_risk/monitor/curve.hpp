#pragma once

// The volatility curve the risk monitor measures an asset's inventory with: the exchange's realised
// volatility of the asset, raised node by node to the policy's floor curve.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "maker_risk/policy.hpp"
#include "maker_risk/volatility.hpp"

namespace maker_risk::monitor {

struct MonitoredCurve {
  Curve vols{};
  std::array<std::string_view, 6> sources{};  // per node "floor" or "rv1h"

  bool operator==(const MonitoredCurve&) const = default;
};

// From the realised volatility `realized` of the asset (positive finite, at most 10) and the
// asset's floor in the policy's assets, if any. Nothing when the volatility or the resulting
// curve breaks the curve rules.
std::optional<MonitoredCurve> curve_from(const std::map<std::string, AssetLimits>& assets,
                                         double realized, std::string_view asset);

// The same from a list of realised volatilities (entries with `symbol` and `value`): the first
// entry of the asset counts; nothing when there is none.
template <typename Entries>
std::optional<MonitoredCurve> curve(const std::map<std::string, AssetLimits>& assets,
                                    const Entries& realized, std::string_view asset) {
  for (const auto& entry : realized) {
    if (entry.symbol == asset) return curve_from(assets, entry.value, asset);
  }
  return std::nullopt;
}

}  // namespace maker_risk::monitor
