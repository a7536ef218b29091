#pragma once

// One asset of a contract structure with the price source that settles it and the settlement
// rule, both immutable terms of the contract.

#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct AssetContext {
  std::string asset;       // "BTCUSDT", …
  std::string source;      // "binance-spot", "binance-usdm-perp", "hyperliquid-xyz-perp"
  std::string settlement;  // "spot_1m_candle_close_ending_at_T", …

  bool operator==(const AssetContext&) const = default;
};

const util::json::Record<AssetContext>& json_record(util::json::Tag<AssetContext>);

}  // namespace exchange::custom
