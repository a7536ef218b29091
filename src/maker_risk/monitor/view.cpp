/*
 * Builds the views that need no evaluation, the text of a refusal, and the records that map view
 * members to their JSON names. `View::disabled` and `unavailable` both start from a default view
 * and fill in only what is known, leaving measurements empty rather than zero.
 */
#include "maker_risk/monitor/view.hpp"

#include "maker_risk/activity/evaluate.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace maker_risk::monitor {

// `available` keeps its default of true, which sets a monitor that is switched off apart from one
// that failed.
View View::disabled(std::optional<std::int64_t> as_of_ms) {
  View view;
  view.as_of_ms = as_of_ms;
  return view;
}

// The caps come from the policy and are still shown, while delta, vega and curve stay empty.
// Allowance and taper keep their default of zero, so no size is allowed while the monitor cannot
// evaluate.
View unavailable(const Policy& policy, std::optional<std::int64_t> time, std::string_view reason) {
  View view;
  view.enabled = policy.enabled;
  view.available = false;
  view.as_of_ms = time;
  view.reason = std::string(reason);
  view.total_limit_usd = policy.total_vega01_usd;
  std::optional<activity::Views> scopes;
  // The scopes need a time, so without one the activity members stay empty even when the policy
  // has activity limits.
  if (time && policy.activity_limits) {
    scopes = activity::unavailable(*policy.activity_limits, *time);
    view.total_activity = scopes->first;
  }
  for (const auto& [symbol, limits] : policy.assets) {
    AssetView asset;
    if (scopes) {
      // An asset without a scope of its own keeps `activity` empty, and the key is then left out
      // of the JSON.
      if (const auto found = scopes->second.find(symbol); found != scopes->second.end()) {
        asset.activity = found->second;
      }
    }
    asset.delta_limit_usd = limits.delta_usd;
    asset.vega01_limit_usd = limits.vega01_usd;
    asset.fill_budgets = limits.filled_per_hour;
    asset.reason = std::string(reason);
    view.assets.emplace(symbol, std::move(asset));
  }
  return view;
}

std::string refuse(std::string_view asset, std::string_view code,
                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> proposed,
                   std::string_view reason) {
  util::json::TextWriter w;
  // A missing number is written as null instead of dropping its key, so all six keys appear in
  // every refusal.
  const auto number = [&](const std::optional<std::uint64_t>& value) {
    if (value) {
      w.unsigned_integer(*value);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("origin");
  w.string("desktop");
  w.key("code");
  w.string(code);
  w.key("asset");
  w.string(asset);
  w.key("limit");
  number(limit);
  w.key("proposed");
  number(proposed);
  w.key("reason");
  w.string(reason);
  w.end_object();
  return w.take();
}

// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid. The quoted names are what consumers see: a member can be renamed freely,
// but changing its string changes the published JSON.
const util::json::Record<AssetView>& json_record(util::json::Tag<AssetView>) {
  static const auto record =
      util::json::Record<AssetView>("AssetView")
          .optional("activity", &AssetView::activity, util::json::Absent::omit)
          .optional("greekBasis", &AssetView::greek_basis)
          .optional("deltaUsd", &AssetView::delta_usd)
          .optional("vega01Usd", &AssetView::vega01_usd)
          .optional("deltaLimitUsd", &AssetView::delta_limit_usd)
          .optional("vega01LimitUsd", &AssetView::vega01_limit_usd)
          .required("countsAvailable", &AssetView::counts_available)
          .required("filledPerHour", &AssetView::filled_per_hour)
          .required("fillBudgets", &AssetView::fill_budgets)
          .required("remaining", &AssetView::remaining)
          .optional("curve", &AssetView::curve)
          .optional("curveSources", &AssetView::curve_sources)
          .required("taper", &AssetView::taper)
          .required("allowance", &AssetView::allowance)
          .optional("baselineSize", &AssetView::baseline_size)
          .required("effectiveSize", &AssetView::effective_size)
          .required("paused", &AssetView::paused)
          .required("withdrawalPending", &AssetView::withdrawal_pending)
          .optional("reason", &AssetView::reason);
  return record;
}

// `assets` is a sorted map, so assets are keyed by symbol in a stable order whatever order they
// were evaluated in.
const util::json::Record<View>& json_record(util::json::Tag<View>) {
  static const auto record =
      util::json::Record<View>("View")
          .required("enabled", &View::enabled)
          .required("label", &View::label)
          .optional("asOfMs", &View::as_of_ms)
          .required("available", &View::available)
          .optional("reason", &View::reason)
          .optional("totalActivity", &View::total_activity, util::json::Absent::omit)
          .optional("totalVega01Usd", &View::total_vega01_usd)
          .optional("totalLimitUsd", &View::total_limit_usd)
          .required("assets", &View::assets);
  return record;
}

}  // namespace maker_risk::monitor
