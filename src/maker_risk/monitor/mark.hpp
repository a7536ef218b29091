#pragma once

// The live price of an asset as the risk monitor trusts it: from the exchange snapshot only while
// the connection is healthy, the asset's feed is live on this connection, the price comes from the
// source the offered assets name for the asset, and it is at most 5 s old (or 1 s ahead).

#include <cstdint>
#include <optional>
#include <string_view>

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_risk::monitor {

// `now`: the exchange's server time in Unix ms. Nothing when any check fails or the price text is
// not a positive finite number.
std::optional<double> mark(const exchange::ExchangeSnapshot& snapshot, std::string_view asset,
                           std::int64_t now);

}  // namespace maker_risk::monitor
