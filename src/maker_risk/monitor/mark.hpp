#pragma once

// The live price of an asset as the risk monitor may use it: taken from the exchange snapshot only
// when the connection is healthy, the asset's feed is live on this connection, the price comes from
// the source the offered-asset list names for the asset, belongs to this connection and is fresh.

#include <cstdint>
#include <optional>
#include <string_view>

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_risk::monitor {

// The price of `asset` at `now` (server time, Unix ms): accepted from 5,000 ms before `now` to
// 1,000 ms after it, both ends included; a positive finite number or nothing.
std::optional<double> mark(const exchange::ExchangeSnapshot& snapshot, std::string_view asset,
                           std::int64_t now);

}  // namespace maker_risk::monitor
