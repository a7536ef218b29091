/*
 * Turns one asset's parameters into a wire patch, preferring the full volatility grid to single
 * points.
 */
#include "exchange/protocol/asset.hpp"

#include <utility>

namespace exchange::protocol {

util::Result<wire::ParamsPatch> params(const Asset& asset) {
  std::map<std::string, double> points;
  if (asset.vol) {
    for (std::size_t i = 0; i < kGridLabels.size(); ++i) {
      points.emplace(std::string(kGridLabels[i]), (*asset.vol)[i]);
    }
  } else {
    points = asset.points;
  }
  wire::ParamsPatch patch;
  // With no points, `vol` stays unset, so a change of edge or size alone carries no volatility
  // entry.
  if (!points.empty()) {
    auto vol = wire::VolPatch::from_points(std::move(points));
    if (!vol) return util::fail(std::move(vol.error()));
    patch.vol = std::move(*vol);
  }
  patch.edge = asset.edge;
  patch.max_size = asset.max_size;
  return patch;
}

}  // namespace exchange::protocol
