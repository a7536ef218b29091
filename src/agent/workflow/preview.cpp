#include "agent/workflow/preview.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace agent::workflow {

namespace {

nlohmann::json number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json rows(const std::vector<PreviewAsset>& assets) {
  auto out = nlohmann::json::array();
  for (const auto& asset : assets) {
    auto vol = nlohmann::json::array();
    for (const double point : asset.vol) vol.push_back(number(point));
    out.push_back({{"symbol", asset.symbol},
                   {"vol", std::move(vol)},
                   {"edge", number(asset.edge)},
                   {"size", asset.size}});
  }
  return out;
}

}  // namespace

nlohmann::json Preview::to_json() const {
  nlohmann::json out{{"assets", rows(assets)}, {"reason", reason}};
  if (!proposed_assets.empty()) out["proposedAssets"] = rows(proposed_assets);
  return out;
}

}  // namespace agent::workflow
