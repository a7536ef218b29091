#pragma once

// One catalog asset as offered for custom requests: its asset context (asset, price source,
// settlement rule) and its tick size, when the catalog declares one.

#include <optional>
#include <string>

#include "exchange/custom/asset_context.hpp"

namespace lane_b::take {

struct TakeAsset {
  exchange::custom::AssetContext context;
  std::optional<std::string> tick_size;  // exact decimal text

  bool operator==(const TakeAsset&) const = default;
};

}  // namespace lane_b::take
