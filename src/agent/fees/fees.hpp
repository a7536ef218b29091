#pragma once

// The fee and P&L figures an agent run may ask for: the premium, fee and net premium of each fill
// the exchange snapshot holds, their totals and the account equity, all in exact micro-USD
// (1 USD = 1,000,000 micro-USD). Nothing is rounded: an amount that cannot be represented exactly
// fails the whole figure with one message, which the tool server passes to the agent. The totals
// cover only the bounded list of recent fills the snapshot keeps, and the objects say so.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
struct Fill;
}  // namespace exchange

namespace agent::fees {

// A fill's amounts in micro-USD; `net_premium` = `premium` - `fee`.
struct FillAmounts {
  std::uint64_t premium = 0;
  std::uint64_t fee = 0;
  std::uint64_t net_premium = 0;

  bool operator==(const FillAmounts&) const = default;
};

// A dollar text ("12.345678", "5.", "0") as micro-USD: ASCII digits, at most six decimals, no sign.
// "Snapshot amount must be nonnegative decimal micro-USD" or "Snapshot amount overflow".
util::Result<std::uint64_t> money_microusd(std::string_view text);

// Micro-USD as whole dollars, a point and exactly six digits: 1500000 is "1.500000", 5 "0.000005".
std::string money_text(std::uint64_t microusd);

// The premium (price in thousandths × size × 1,000), the fee and the net premium of a fill whose
// price is "0." and one to three digits.
util::Result<FillAmounts> fill_amounts(const exchange::Fill& fill);

// {"contract", "fee", "fee_microusd", "id", "net_premium", "net_premium_microusd", "premium_microusd",
//  "price", "role" ("unknown" when empty), "size"}.
util::Result<nlohmann::json> fill_value(const exchange::Fill& fill);

// {"fills", "history_notice", "positions"}: the recent fills and the open positions ({"fill",
// "locked"}) in snapshot order; the first fill that fails fails the whole object.
util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot& snapshot);

// The account, its equity (balance + locked collateral), how profit is counted, and the fee and
// net premium totals of the recent fills.
util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot& snapshot);

}  // namespace agent::fees
