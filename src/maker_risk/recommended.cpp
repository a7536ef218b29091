// The recommended limits: a proposal derived from the account's equity at this moment and from
// the sheet that is live, which the page shows for editing. Nothing is saved here.

#include <cstdint>
#include <optional>
#include <utility>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/values.hpp"

namespace maker_risk {
namespace {

// The largest sheet size whose tenfold hourly budget is still a JSON-safe whole number.
constexpr std::uint64_t kLargestRecommendedSize = 900'719'925'474'099;

constexpr double kTotalVegaShare = 0.02;
constexpr double kDeltaShare = 0.25;
constexpr double kVegaShare = 0.01;
constexpr std::uint64_t kHourlyBudgetFactor = 10;

// The account's equity in micro-USD: balance plus locked collateral, both exact, above zero.
std::optional<std::uint64_t> equity_micro(const exchange::ExchangeSnapshot& market) {
  if (!market.account) return std::nullopt;
  const auto balance = money_micro(market.account->balance);
  const auto locked = money_micro(market.account->locked_collateral);
  if (!balance || !locked) return std::nullopt;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(*balance, *locked, &sum) || sum == 0) return std::nullopt;
  return sum;
}

}  // namespace

util::Result<Policy> Policy::recommended(const exchange::ExchangeSnapshot& market,
                                         std::uint64_t as_of_ms) {
  const auto equity = equity_micro(market);
  if (!equity) return util::fail("Current equity is unavailable.");
  const double usd = static_cast<double>(*equity) / 1'000'000.0;

  Policy policy;
  policy.schema_version = kCurrentVersion;
  policy.enabled = false;
  policy.total_vega01_usd = kTotalVegaShare * usd;
  policy.preset_basis = PresetBasis{money_text(*equity), as_of_ms};
  for (const exchange::Sheet& row : market.sheets) {
    if (!market.is_listed(row.symbol) || row.size == 0) continue;
    if (row.size > kLargestRecommendedSize) {
      return util::fail("The current sheet size is too large for a recommended hourly budget.");
    }
    AssetLimits limits;
    limits.delta_usd = kDeltaShare * usd;
    limits.vega01_usd = kVegaShare * usd;
    limits.max_sizes.fill(row.size);
    limits.filled_per_hour.fill(kHourlyBudgetFactor * row.size);
    policy.assets[row.symbol] = limits;
  }
  if (policy.assets.empty()) {
    return util::fail(
        "A current sheet is needed to recommend fill budgets. You can add asset limits manually.");
  }
  if (auto valid = policy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return policy;
}

Policy merge_recommended(Policy recommended, const std::optional<Policy>& saved) {
  for (auto& [symbol, limits] : recommended.assets) {
    limits.floor_vol.reset();
    if (!saved) continue;
    if (auto kept = saved->assets.find(symbol); kept != saved->assets.end()) {
      limits.floor_vol = kept->second.floor_vol;
    }
  }
  recommended.activity_limits.reset();
  if (saved && saved->activity_limits) {
    activity::ActivityLimits kept = *saved->activity_limits;
    std::erase_if(kept.assets, [&](const auto& entry) {
      return !recommended.assets.contains(entry.first);
    });
    recommended.activity_limits = std::move(kept);
  }
  return recommended;
}

}  // namespace maker_risk
