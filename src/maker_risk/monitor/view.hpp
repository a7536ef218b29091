#pragma once

// The risk monitor's result, published in the exchange snapshot under "makerRisk": per asset the
// open inventory's delta and vega against the policy's caps, the last hour's maker fills per
// horizon, the curve used, the size taper and allowance, and why the asset may not be quoted.
// Only written, never read: compact JSON, optional members as null or left out as marked.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "maker_risk/activity/scope_view.hpp"
#include "util/json/fwd.hpp"

namespace maker_risk {
struct Policy;
}  // namespace maker_risk

namespace maker_risk::monitor {

inline constexpr std::string_view kLabel = "Monitored by this app (best effort)";

struct AssetView {
  std::optional<activity::ScopeView> activity;  // left out when none
  std::optional<std::string> greek_basis;       // "none", "rv1h", "floor" or "mixed"
  std::optional<double> delta_usd;
  std::optional<double> vega01_usd;
  std::optional<double> delta_limit_usd;
  std::optional<double> vega01_limit_usd;
  bool counts_available = false;
  std::array<std::uint64_t, 6> filled_per_hour{};
  std::array<std::uint64_t, 6> fill_budgets{};
  std::array<std::uint64_t, 6> remaining{};
  std::optional<std::array<double, 6>> curve;
  std::optional<std::array<std::string, 6>> curve_sources;
  double taper = 0;
  std::uint64_t allowance = 0;
  std::optional<std::uint64_t> baseline_size;  // completed by the exchange connection
  std::uint64_t effective_size = 0;            // completed by the exchange connection
  bool paused = false;                         // set by the exchange connection
  bool withdrawal_pending = false;             // set by the exchange connection
  std::optional<std::string> reason;

  bool operator==(const AssetView&) const = default;
};

struct View {
  bool enabled = false;
  std::string label{kLabel};
  std::optional<std::int64_t> as_of_ms;
  bool available = true;
  std::optional<std::string> reason;
  std::optional<activity::ScopeView> total_activity;  // left out when none
  std::optional<double> total_vega01_usd;
  std::optional<double> total_limit_usd;
  std::map<std::string, AssetView> assets;  // one per policy asset

  // The view of a disabled policy (also the snapshot's first value): available, no assets.
  static View disabled(std::optional<std::int64_t> as_of_ms);

  bool operator==(const View&) const = default;
};

// The view when the monitor cannot evaluate: every policy asset listed with its caps and
// `reason`; the activity scopes evaluated without usage when a time is known.
View unavailable(const Policy& policy, std::optional<std::int64_t> time, std::string_view reason);

// A refused sheet change as compact JSON: {"origin":"desktop","code",…,"asset",…,"limit",…,
// "proposed",…,"reason",…}; limit and proposed as numbers or null.
std::string refuse(std::string_view asset, std::string_view code,
                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> proposed,
                   std::string_view reason);

const util::json::Record<AssetView>& json_record(util::json::Tag<AssetView>);
const util::json::Record<View>& json_record(util::json::Tag<View>);

}  // namespace maker_risk::monitor
