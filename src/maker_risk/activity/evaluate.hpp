#pragma once

// Measures the sheet lane's activity (the day's realised loss, the open worst case, maker fills in
// rolling windows) against the activity limits. Pure functions of their arguments.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "maker_risk/activity/activity_limits.hpp"
#include "maker_risk/activity/scope_view.hpp"
#include "maker_risk/ledger/ledger.hpp"

namespace maker_risk::activity {

inline constexpr std::string_view kIncomplete = "Maker loss or fill history is incomplete.";
inline constexpr std::string_view kReached =
    "Maker daily loss or fill-count limit reached; explicit human recheck required.";

// The total view (none when the total scope has no limit) and the views of the assets whose scope
// has one.
using Views = std::pair<std::optional<ScopeView>, std::map<std::string, ScopeView>>;

// One scope at `now`; without usage every figure is unknown. Nothing when the scope has no limit.
std::optional<ScopeView> scope(const ScopeLimits& limits,
                               const std::optional<ledger::ActivityUsage>& usage,
                               std::int64_t now);

// Every scope against the ledger, whose usage counts only when its day history was confirmed on
// `generation`, the current connection generation.
Views evaluate(const ActivityLimits& limits, const ledger::Ledger& ledger, std::int64_t now,
               std::uint64_t generation);

// Every scope without usage.
Views unavailable(const ActivityLimits& limits, std::int64_t now);

// True when the total view or any asset view is not available.
bool any_unavailable(const Views& views);

}  // namespace maker_risk::activity
