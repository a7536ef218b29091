#pragma once

// One fresh price fact of an asset, as the Make lane's market read delivers it.

#include <cstdint>
#include <string>

#include "exchange/custom/asset_context.hpp"

namespace agent::rfq::policy::evaluate {

struct MarketPrice {
  exchange::custom::AssetContext context;
  std::string tick_size;       // decimal text: the asset's price grid
  std::string price;           // decimal text: the latest source price
  std::int64_t observed_at = 0;  // server time of the observation, ms
  bool paused = false;         // the price feed is paused

  bool operator==(const MarketPrice&) const = default;
};

}  // namespace agent::rfq::policy::evaluate
