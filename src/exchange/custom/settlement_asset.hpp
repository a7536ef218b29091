#pragma once

// One row of a custom settlement's per-asset inputs: the contract asset with its source and rule,
// how its price was obtained and the candle used ("candle": null for a void row).

#include <optional>
#include <string>

#include "exchange/custom/candle.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct SettlementAsset {
  std::string asset;
  std::string source;
  std::string settlement;
  std::string path;  // "ws_final", "rest_fallback", "rest_catchup" or "void"
  std::optional<Candle> candle;

  bool operator==(const SettlementAsset&) const = default;
};

const util::json::Record<SettlementAsset>& json_record(util::json::Tag<SettlementAsset>);

}  // namespace exchange::custom
