/*
 * Builds two JSON views from a policy and an exchange snapshot without changing either. The policy
 * view lists the limits of the visible symbols. The utilisation view first looks for one overall
 * reason against showing figures, then hands it to the object of each listed asset, so a single
 * global failure blanks them together. Missing or withheld figures become null beside a reason
 * code. The snapshot given to the utilisation view must carry a maker ledger, which is
 * dereferenced without a test.
 */
#include "mcp/maker_risk/views.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace mcp::maker_risk {

namespace {

using nlohmann::json;
using ::maker_risk::Policy;

constexpr std::string_view kLabel = "Monitored by this app (best effort)";
constexpr std::string_view kScope = "this_app_sheet_quotes_only";

json horizons() { return json::array({"1m", "5m", "15m", "1h", "4h", "1d"}); }

// JSON has no NaN or infinity, so such a value is turned into an explicit null.
json amount(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
json amount(const std::optional<double>& value) { return value ? amount(*value) : json(nullptr); }
// Measured amounts: a negative zero is written as 0.
json measured(double value) { return amount(value == 0 ? 0.0 : value); }

bool visible_symbol(const std::vector<std::string>& visible, const std::string& symbol) {
  return std::ranges::find(visible, symbol) != visible.end();
}

// The limit minus the absolute amount, floored at 0; null when that is not finite.
json headroom(double limit, double value) {
  // With a limit of 500, an amount of -120 leaves 380 and an amount of 650 leaves 0.
  return amount(std::max(0.0, limit - std::abs(value)));
}

// Hashes the serialised policy text, so a match with the ledger's hash depends on both using the
// same serialisation. An exception ends as no value, which the caller reports as a mismatch.
std::optional<std::string> fingerprint(const Policy& policy) {
  try {
    return util::sha256::hex(util::json::to_text(policy));
  } catch (...) {
    return std::nullopt;
  }
}

// The first reason the utilisation view is not available, or none.
std::optional<std::string> overall_reason(const exchange::ExchangeSnapshot& snapshot,
                                          const Policy& policy, bool workflow_ok) {
  // The order decides which code is shown: a policy that is switched off answers "monitoring_off"
  // even if the connection is down as well.
  if (!policy.enabled) return "monitoring_off";
  if (!workflow_ok) return "policy_unavailable";
  if (!policy.validate()) return "policy_unavailable";
  if (snapshot.connection_healthy != true) return "connection_unhealthy";
  const auto& ledger = *snapshot.maker_ledger;
  const auto ours = fingerprint(policy);
  // A hash absent on either side counts as a mismatch, since nothing then ties the ledger to this
  // policy.
  if (!ours || !ledger.policy_hash || *ours != *ledger.policy_hash) return "policy_mismatch";
  const auto generation = snapshot.catalog_generation;
  // With the catalogue at generation 7, a mark of 6 and an absent mark both fail. All four marks
  // tested below must equal the current generation.
  const auto current = [generation](const std::optional<std::uint64_t>& mark) {
    return mark && *mark == generation;
  };
  if (ledger.overflow || ledger.checkpoint_failed || !ledger.valid() ||
      !current(ledger.hour_history_generation) || !current(ledger.replay_generation) ||
      !current(ledger.positions_generation) || !current(snapshot.positions_generation))
    return "coverage_unavailable";
  const auto& monitor = snapshot.maker_risk;
  if (!monitor.enabled || !monitor.available) return "snapshot_unavailable";
  // Age is measured with the snapshot's own server clock; without a reading no age can be worked
  // out, so the evaluation counts as stale.
  const auto now = snapshot.server_clock ? snapshot.server_clock->now() : std::nullopt;
  if (!now || !monitor.as_of_ms) return "snapshot_stale";
  // A stamp later than now is stale too, and testing that first keeps the difference from going
  // below zero. At now = 10000, a stamp of 8000 still passes and 7999 does not.
  if (*monitor.as_of_ms > *now || *now - *monitor.as_of_ms > kFreshMs) return "snapshot_stale";
  return std::nullopt;
}

// A null `view` means that the monitor holds nothing for this asset. Two levels apply: `complete`
// gates the delta and vega figures, while `usable` is enough for the descriptive fields further
// down.
json asset_object(const ::maker_risk::AssetLimits& limits, const ::maker_risk::monitor::AssetView* view,
                  const std::optional<std::string>& overall) {
  const bool usable = !overall && view;
  // `usable` stands first because it proves `view` non-null for the tests after it.
  const bool complete = usable && view->delta_usd && view->vega01_usd && view->curve &&
                        view->counts_available;
  json reason = nullptr;
  // From the second branch on, `complete` is true and `view` can be read. A paused or limited
  // asset therefore keeps "available" true and shows its figures next to a reason.
  if (overall) {
    reason = *overall;
  } else if (!complete) {
    reason = "asset_unavailable";
  } else if (view->paused) {
    reason = "asset_paused";
  } else if (view->reason) {
    reason = "asset_limited";
  }
  json out{{"available", complete}, {"reason", std::move(reason)}};
  out["delta_usd"] = complete ? measured(*view->delta_usd) : json(nullptr);
  out["vega01_usd"] = complete ? measured(*view->vega01_usd) : json(nullptr);
  // The finiteness test must precede the call: for a NaN delta, std::max(0.0, NaN) yields 0.0,
  // which would read as no room left instead of unknown.
  out["delta_headroom_usd"] =
      complete && std::isfinite(*view->delta_usd) ? headroom(limits.delta_usd, *view->delta_usd)
                                                  : json(nullptr);
  out["vega01_headroom_usd"] =
      complete && std::isfinite(*view->vega01_usd) ? headroom(limits.vega01_usd, *view->vega01_usd)
                                                   : json(nullptr);
  // Partial data is still shown. An asset without a delta reports "available" false and null
  // headrooms, yet keeps its curve, counts and sizes.
  const auto* seen = usable ? view : nullptr;
  out["greek_basis"] = seen && seen->greek_basis ? json(*seen->greek_basis) : json(nullptr);
  if (seen && seen->curve) {
    json curve = json::array();
    // A non-finite point becomes null in its place, so the other points keep their positions.
    for (const double point : *seen->curve) curve.push_back(amount(point));
    out["risk_vol"] = std::move(curve);
  } else {
    out["risk_vol"] = nullptr;
  }
  out["risk_vol_sources"] = seen && seen->curve_sources ? json(*seen->curve_sources) : json(nullptr);
  out["filled_per_hour"] = seen && seen->counts_available ? json(seen->filled_per_hour) : json(nullptr);
  out["remaining_per_hour"] = seen && seen->counts_available ? json(seen->remaining) : json(nullptr);
  out["baseline_size"] = seen && seen->baseline_size ? json(*seen->baseline_size) : json(nullptr);
  // Null means unknown and 0 means paused. The pause is tested before the baseline, so a paused
  // asset gives 0 even without one; an effective size of 0 on an asset that is not paused gives
  // null.
  if (!seen) {
    out["allowed_size"] = nullptr;
  } else if (seen->paused) {
    out["allowed_size"] = 0;
  } else if (seen->baseline_size && seen->effective_size != 0) {
    out["allowed_size"] = seen->effective_size;
  } else {
    out["allowed_size"] = nullptr;
  }
  out["paused"] = seen ? json(seen->paused) : json(nullptr);
  out["withdrawal_pending"] = seen ? json(seen->withdrawal_pending) : json(nullptr);
  return out;
}

}  // namespace

json policy(const Policy& policy, const std::vector<std::string>& visible, bool workflow_ok) {
  // An invalid policy changes only "available" and "reason"; the limits are listed all the same.
  const bool available = workflow_ok && policy.validate().has_value();
  json assets = json::object();
  for (const auto& [symbol, limits] : policy.assets)
    if (visible_symbol(visible, symbol)) assets[symbol] = util::json::to_value(limits);
  return json{
      {"label", kLabel},
      {"scope", kScope},
      {"read_only", true},
      {"available", available},
      {"enabled", policy.enabled},
      {"reason", available ? json(nullptr) : json("policy_unavailable")},
      {"authority",
       "Only the human can review/save limits or recheck a risk pause; tools cannot change limits "
       "or resume quoting"},
      {"units",
       {{"delta", "USD dollar delta"}, {"vega01", "USD per +1 annual volatility percentage point"}}},
      {"horizons", horizons()},
      {"total_net_vega01_limit_usd", amount(policy.total_vega01_usd)},
      {"assets", std::move(assets)},
      {"risk_basis",
       "Live exchange settlement-source price; max(exchange RV1h, human floor), never agent quote "
       "volatility"},
      {"size_scope",
       "One shared size across both directions and all horizons; whole-asset taper/pause also "
       "suppresses risk-reducing fills"},
      {"fill_budget",
       "Gross maker contracts in rolling 1h; horizon fixed by expiry minus fill time; settlement "
       "does not refund volume"}};
}

json utilization(const exchange::ExchangeSnapshot& snapshot, const Policy& policy,
                 const std::vector<std::string>& visible, bool workflow_ok) {
  // Computed once, before any asset, so that the totals and the asset objects agree on the reason.
  const auto reason = overall_reason(snapshot, policy, workflow_ok);
  const bool available = !reason;
  const auto& monitor = snapshot.maker_risk;
  const auto& ledger = *snapshot.maker_ledger;

  // The totals are withheld when anything they depend on lies outside the visible assets.
  bool outside = false;
  // Even an asset that only has limits or a monitor entry, with no open fill, is enough to
  // withhold the totals.
  for (const auto& [symbol, limits] : policy.assets) outside |= !visible_symbol(visible, symbol);
  for (const auto& [symbol, view] : monitor.assets) outside |= !visible_symbol(visible, symbol);
  for (const auto& id : ledger.open) {
    const auto record = ledger.fills.find(id);
    // An open identifier without a fill record counts as outside, because its asset cannot be
    // established. The end test also guards the dereference after it.
    outside |= record == ledger.fills.end() || !visible_symbol(visible, record->second.asset);
  }
  json total = nullptr;
  json total_headroom = nullptr;
  json total_reason = nullptr;
  // This wins over the overall reason: with monitoring off and a hidden asset, "total_reason"
  // names the scope while "reason" still says "monitoring_off".
  if (outside) {
    total_reason = "outside_allowed_scope";
  } else if (available) {
    if (monitor.total_vega01_usd && std::isfinite(*monitor.total_vega01_usd)) {
      total = measured(*monitor.total_vega01_usd);
      // Without a configured total limit the total is still given and its headroom stays null.
      if (policy.total_vega01_usd)
        total_headroom = headroom(*policy.total_vega01_usd, *monitor.total_vega01_usd);
    } else {
      total_reason = "snapshot_unavailable";
    }
  } else {
    total_reason = *reason;
  }

  json assets = json::object();
  // Walks the visible symbols, so hidden ones cannot enter. A symbol without limits is left out,
  // while one with limits but no monitor entry appears with null figures.
  for (const auto& symbol : visible) {
    const auto limits = policy.assets.find(symbol);
    if (limits == policy.assets.end()) continue;
    const auto view = monitor.assets.find(symbol);
    assets[symbol] = asset_object(limits->second, view == monitor.assets.end() ? nullptr : &view->second,
                                  reason);
  }
  return json{
      {"label", kLabel},
      {"scope", kScope},
      {"read_only", true},
      {"enabled", policy.enabled},
      {"available", available},
      {"as_of_ms", available && monitor.as_of_ms ? json(*monitor.as_of_ms) : json(nullptr)},
      {"reason", reason ? json(*reason) : json(nullptr)},
      {"horizons", horizons()},
      {"total_net_vega01_usd", std::move(total)},
      {"total_vega01_headroom_usd", std::move(total_headroom)},
      {"total_net_vega01_limit_usd", amount(policy.total_vega01_usd)},
      {"total_reason", std::move(total_reason)},
      {"total_visibility", outside ? "outside_allowed_scope" : "eligible_assets_only"},
      {"assets", std::move(assets)},
      {"authority",
       "Read-only local observations; no permission to change limits, clear STOP, or resume a "
       "risk pause"},
      {"publication",
       "Allowed size is a local allowance, not confirmation of a live quote; already-clearing "
       "fills and other devices can exceed local limits"}};
}

}  // namespace mcp::maker_risk
