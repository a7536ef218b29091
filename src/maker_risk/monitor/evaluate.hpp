#pragma once

// The risk monitor: from a copy of the exchange snapshot, its fill ledger and the maker risk
// policy, the per-asset view of open inventory against the policy's caps, the last hour's fills
// against the budgets, the size taper and the size still allowed. Pure: it reads its arguments and
// the snapshot's server clock at the instant given, and keeps nothing.

#include <chrono>
#include <optional>

#include "maker_risk/monitor/view.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_risk::ledger {
struct Ledger;
}  // namespace maker_risk::ledger

namespace maker_risk::quote_profile {
struct QuoteProfile;
}  // namespace maker_risk::quote_profile

namespace maker_risk::monitor {

// `now` is the monotonic instant at which the snapshot's server clock is read.
View evaluate_with_profile(const Policy& policy, const exchange::ExchangeSnapshot& snapshot,
                           const ledger::Ledger& ledger,
                           const std::optional<quote_profile::QuoteProfile>& profile,
                           std::chrono::steady_clock::time_point now);

View evaluate_with_profile(const Policy& policy, const exchange::ExchangeSnapshot& snapshot,
                           const ledger::Ledger& ledger,
                           const std::optional<quote_profile::QuoteProfile>& profile);

}  // namespace maker_risk::monitor
