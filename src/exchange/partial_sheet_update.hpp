#pragma once

// One asset's requested change of the quote sheet, and one asset's complete parameters as the
// connection task compares them.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/protocol/asset.hpp"

namespace exchange {

struct PartialSheetUpdate {
  std::optional<protocol::VolGrid> vol;  // all six points; absent leaves them
  std::optional<double> edge;
  std::optional<std::uint64_t> max_size;
  std::string symbol;                 // "BTCUSDT"
  std::optional<std::string> reason;  // one line, see protocol::sheet_reason

  bool operator==(const PartialSheetUpdate&) const = default;
};

// Equal when edge, max_size, symbol and the six volatilities are equal; doubles compare by value
// (NaN equals nothing, 0.0 equals -0.0).
struct AssetParams {
  std::string symbol;
  protocol::VolGrid vol{};
  double edge = 0;
  std::uint64_t max_size = 0;

  bool operator==(const AssetParams&) const = default;
};

}  // namespace exchange
