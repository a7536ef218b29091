#pragma once

// One listed asset of the exchange's catalog. JSON: {"symbol", "quoteCurrency", "tickSize"} in that
// order, "tickSize" null when absent; read with the same keys (tickSize missing or null: absent;
// other keys ignored). Equality compares the texts byte for byte ("0.01" and "0.010" differ).

#include <optional>
#include <string>

#include "util/json/fwd.hpp"

namespace assets {

struct AssetInfo {
  std::string symbol;                    // "BTCUSDT"
  std::string quote_currency;            // "USDT"
  std::optional<std::string> tick_size;  // exact decimal text, "0.01"

  bool operator==(const AssetInfo&) const = default;
};

const util::json::Record<AssetInfo>& json_record(util::json::Tag<AssetInfo>);

}  // namespace assets
