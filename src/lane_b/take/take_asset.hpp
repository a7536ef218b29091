#pragma once

// One catalog asset as offered for custom requests: its asset context (asset, price source,
// settlement rule) and its tick size, when the catalog declares one. Written as {"context",
// "tick_size"}, a missing tick size as null.

#include <optional>
#include <string>

#include "exchange/custom/asset_context.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

struct TakeAsset {
  exchange::custom::AssetContext context;
  std::optional<std::string> tick_size;  // exact decimal text

  bool operator==(const TakeAsset&) const = default;
};

const util::json::Record<TakeAsset>& json_record(util::json::Tag<TakeAsset>);

}  // namespace lane_b::take
