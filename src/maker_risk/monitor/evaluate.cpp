/*
 * Computes the whole monitor view in one pass over a snapshot, a ledger and a policy. A disabled
 * policy, an unknown server time or data not confirmed on the current connection generation ends
 * the pass early. Next the ledger's open fills are priced one by one into per-asset delta and vega
 * sums; one fill that cannot be priced makes the whole view unavailable, because a partial sum
 * would misstate the risk. Then the policy's assets are walked to combine those sums with hourly
 * counts, activity scopes and size caps into a taper and an allowance. All steps share one `now`,
 * so ages, horizons and counts agree.
 */
#include "maker_risk/monitor/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/activity/evaluate.hpp"
#include "maker_risk/greeks.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "maker_risk/monitor/curve.hpp"
#include "maker_risk/monitor/mark.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"
#include "maker_risk/values.hpp"

namespace maker_risk::monitor {

namespace {

constexpr std::string_view kNotChecked =
    "Positions or fill history have not been checked with the exchange.";
constexpr std::string_view kSizeReached = "Size taper, risk limit or hourly budget reached.";

struct Accumulator {
  double delta = 0;
  double vega = 0;
  std::set<std::string> sources;
};

// The fill's strike read as a float; not-a-number when it does not read.
double read_strike(const std::string& text) {
  return decimal_float(text).value_or(std::numeric_limits<double>::quiet_NaN());
}

// A stamp counts only when it equals the snapshot's catalog generation, so reads confirmed on an
// earlier connection stop counting after the generation changes, and an unset stamp fails too. The
// positions stamp is required from both the ledger and the snapshot, because the two are matched
// against each other later.
bool ready(const Policy& policy, const exchange::ExchangeSnapshot& snapshot,
           const ledger::Ledger& ledger,
           const std::optional<quote_profile::QuoteProfile>& profile) {
  const std::uint64_t generation = snapshot.catalog_generation;
  const auto current = [&](const std::optional<std::uint64_t>& stamp) {
    return stamp && *stamp == generation;
  };
  return policy.validate().has_value() && (!profile || profile->validate(policy).has_value()) &&
         ledger.valid() && !ledger.overflow && !ledger.checkpoint_failed &&
         current(ledger.hour_history_generation) && current(ledger.replay_generation) &&
         current(ledger.positions_generation) && current(snapshot.positions_generation);
}

// The curve nodes whose sources the estimate at `horizon` seconds used.
void record_sources(const MonitoredCurve& curve, double horizon, std::set<std::string>& into) {
  // Picks the first node at or beyond the horizon; one longer than the first five nodes falls
  // through to the last.
  std::size_t k = 5;
  for (std::size_t i = 0; i < 5; ++i) {
    if (static_cast<double>(kHorizonSeconds[i]) >= horizon) {
      k = i;
      break;
    }
  }
  into.emplace(curve.sources[k]);
  // Strictly between two nodes, both neighbours are recorded; exactly on a node, or at 60 seconds
  // or less, only the node itself is.
  if (k > 0 && horizon > 60 && horizon < static_cast<double>(kHorizonSeconds[k])) {
    into.emplace(curve.sources[k - 1]);
  }
}

// An entry gets at least one source as soon as a fill is added to it, and "floor" and "rv1h" are
// the only names, so two sources mean "mixed" and the final return is the pure "rv1h" case.
std::string greek_basis(const Accumulator* entry) {
  if (entry == nullptr) return "none";
  if (entry->sources.size() > 1) return "mixed";
  if (entry->sources.size() == 1 && *entry->sources.begin() == "floor") return "floor";
  return "rv1h";
}

// A scope that cannot be evaluated stops quoting just like one that is used up; having no scope at
// all does not.
bool stops(const std::optional<activity::ScopeView>& scope) {
  return scope && (!scope->available || scope->reached);
}

}  // namespace

View evaluate_with_profile(const Policy& policy, const exchange::ExchangeSnapshot& snapshot,
                           const ledger::Ledger& ledger,
                           const std::optional<quote_profile::QuoteProfile>& profile,
                           std::chrono::steady_clock::time_point instant) {
  std::optional<std::int64_t> time;
  if (snapshot.server_clock) time = snapshot.server_clock->now_at(instant);
  // Tested before the time, so a disabled policy gives the disabled view even when the server
  // clock is unknown.
  if (!policy.enabled) return View::disabled(time);
  if (!time) return unavailable(policy, std::nullopt, "Exchange time unavailable.");
  const std::int64_t now = *time;
  if (!ready(policy, snapshot, ledger, profile)) return unavailable(policy, now, kNotChecked);

  std::set<std::uint64_t> open_display_ids;
  for (const std::string& id : ledger.open) {
    if (const auto fill = ledger.fills.find(id); fill != ledger.fills.end()) {
      open_display_ids.insert(fill->second.display_id);
    }
  }
  // Each position the exchange reports must match an open ledger fill by display id, otherwise the
  // inventory sum would silently miss it. The reverse is not required: an open fill without a
  // position row still counts until it expires or is settled.
  for (const exchange::OpenPosition& row : *snapshot.positions) {
    if (!open_display_ids.contains(row.fill.id)) {
      return unavailable(policy, now, "Open-position terms unavailable.");
    }
  }

  std::map<std::string, Accumulator> inventory;
  for (const std::string& id : ledger.open) {
    const auto found = ledger.fills.find(id);
    // The id collection above skipped an open id without a record; here it has to refuse, since
    // its exposure is unknown.
    if (found == ledger.fills.end()) return unavailable(policy, now, "Open inventory unavailable.");
    const ledger::FillRecord& fill = found->second;
    // An expiry equal to `now` already counts as expired, which keeps the horizon below above
    // zero: 90,000 ms left becomes 90.0 seconds.
    if (fill.expiry_ms <= now || ledger.settlements.contains(id)) continue;
    // The offer must come from the fill's own source; `mark` compares sources only between the
    // price and the offer, and knows nothing of the fill.
    const bool priced = std::any_of(
        snapshot.take_assets->begin(), snapshot.take_assets->end(), [&](const auto& offered) {
          return offered.context.asset == fill.asset && offered.context.source == fill.source;
        });
    if (!priced) return unavailable(policy, now, "Inventory price source unavailable.");
    const auto spot = mark(snapshot, fill.asset, now);
    if (!spot) return unavailable(policy, now, "Live inventory prices unavailable.");
    const auto used = curve(policy.assets, snapshot.realized_vol, fill.asset);
    if (!used) return unavailable(policy, now, "Exchange volatility unavailable.");
    // A maker fill enters with the opposite sign, so a size of 20 counts as -20 and can offset
    // taker fills of the same asset in the sums.
    double quantity = static_cast<double>(fill.size);
    if (fill.maker) quantity = -quantity;
    const double horizon = static_cast<double>(saturating_sub(fill.expiry_ms, now)) / 1'000.0;
    const auto greeks =
        greeks::digital(used->vols, fill.above, *spot, read_strike(fill.strike), horizon, quantity);
    if (!greeks) return unavailable(policy, now, "Greek estimate or settlement pending.");
    Accumulator& entry = inventory[fill.asset];
    entry.delta += greeks->delta;
    entry.vega += greeks->vega;
    record_sources(*used, horizon, entry.sources);
  }

  // Adding to negative zero leaves the first addend unchanged. With no open inventory the total
  // stays -0.0, whose magnitude still gives a ratio of zero.
  double total = -0.0;  // the empty sum
  for (const auto& [symbol, entry] : inventory) {
    total += entry.vega;
    if (!std::isfinite(entry.delta) || !std::isfinite(entry.vega)) {
      return unavailable(policy, now, "Greek estimate unavailable.");
    }
  }
  // Finite per-asset values can still overflow when added up, so the total needs its own check.
  if (!std::isfinite(total)) return unavailable(policy, now, "Greek estimate unavailable.");

  View view;
  view.enabled = true;
  view.available = true;
  view.as_of_ms = now;
  view.total_vega01_usd = total;
  view.total_limit_usd = policy.total_vega01_usd;

  activity::Views scopes;
  if (policy.activity_limits) {
    scopes = activity::evaluate(*policy.activity_limits, ledger, now, snapshot.catalog_generation);
    view.total_activity = scopes.first;
    // Only the flag and the reason change here; the assets are still worked out below, so the view
    // keeps its exposures and counts.
    if (activity::any_unavailable(scopes)) {
      view.available = false;
      view.reason = "Maker activity history is incomplete; recheck data.";
    }
  }

  // `ready` has validated the policy, and an enabled one must carry a positive total cap, so the
  // fallback of 0 is not reached as a divisor. The ratio feeds every asset's taper: a nearly full
  // book restrains assets that hold nothing.
  const double total_ratio = std::fabs(total) / policy.total_vega01_usd.value_or(0);
  for (const auto& [symbol, limits] : policy.assets) {
    AssetView asset;
    const auto held = inventory.find(symbol);
    const Accumulator* entry = held == inventory.end() ? nullptr : &held->second;
    asset.delta_usd = entry ? entry->delta : 0.0;
    asset.vega01_usd = entry ? entry->vega : 0.0;
    asset.greek_basis = greek_basis(entry);
    asset.delta_limit_usd = limits.delta_usd;
    asset.vega01_limit_usd = limits.vega01_usd;
    asset.fill_budgets = limits.filled_per_hour;
    std::optional<activity::ScopeView> own;
    if (const auto scope = scopes.second.find(symbol); scope != scopes.second.end()) {
      own = scope->second;
    }
    asset.activity = own;

    // Later checks overwrite `reason`: missing counts replace a price or volatility reason, and a
    // stopping scope puts its own in place of both, the total scope ahead of the asset's. A reason
    // still set after that zeroes the allowance below.
    if (!mark(snapshot, symbol, now)) {
      asset.reason = "Live price unavailable.";
    } else if (const auto used = curve(policy.assets, snapshot.realized_vol, symbol); !used) {
      asset.reason = "Exchange volatility unavailable.";
    } else {
      asset.curve = used->vols;
      std::array<std::string, 6> sources;
      for (std::size_t i = 0; i < sources.size(); ++i) sources[i] = std::string(used->sources[i]);
      asset.curve_sources = sources;
    }

    if (const auto counts = ledger.counts(symbol, now)) {
      asset.counts_available = true;
      asset.filled_per_hour = *counts;
      for (std::size_t i = 0; i < counts->size(); ++i) {
        const std::uint64_t budget = limits.filled_per_hour[i];
        // Clamped because the subtraction is unsigned: a budget of 100 leaves 30 after 70 fills
        // and 0 after 120. Without counts the array keeps its zeros, which also forces the
        // allowance to zero.
        asset.remaining[i] = (*counts)[i] > budget ? 0 : budget - (*counts)[i];
      }
    } else {
      asset.reason = "Hourly fill history incomplete.";
    }

    if (stops(scopes.first)) {
      asset.reason = scopes.first->reason;
    } else if (stops(own)) {
      asset.reason = own->reason;
    }

    // The tightest cap decides: delta 300 of 1,000, vega 40 of 50 and a total ratio of 0.5 give
    // 0.8.
    const double utilisation =
        std::fmax(std::fmax(std::fabs(*asset.delta_usd) / limits.delta_usd,
                            std::fabs(*asset.vega01_usd) / limits.vega01_usd),
                  total_ratio);
    const double start = profile ? profile->taper_start(symbol) : 0.5;
    asset.taper = quote_profile::taper(utilisation, start);

    // One number covers all six horizons, so the smallest size cap or remaining budget wins: sizes
    // of at least 50 with 12 contracts left on one horizon give 12. A zero on a single horizon
    // therefore stops the whole asset.
    std::uint64_t allowance = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < 6; ++i) {
      allowance = std::min({allowance, limits.max_sizes[i], asset.remaining[i]});
    }
    // Written as a negated comparison so that a not-a-number taper also gives zero. A positive
    // taper does not scale the allowance here; it is only reported beside it.
    if (asset.reason || !(asset.taper > 0)) allowance = 0;
    asset.allowance = allowance;
    if (!asset.reason && allowance == 0) asset.reason = std::string(kSizeReached);
    view.assets.emplace(symbol, std::move(asset));
  }
  return view;
}

// Reads the monotonic clock once and passes it on, so the whole evaluation rests on a single
// instant.
View evaluate_with_profile(const Policy& policy, const exchange::ExchangeSnapshot& snapshot,
                           const ledger::Ledger& ledger,
                           const std::optional<quote_profile::QuoteProfile>& profile) {
  return evaluate_with_profile(policy, snapshot, ledger, profile,
                               std::chrono::steady_clock::now());
}

}  // namespace maker_risk::monitor
