#pragma once

// The maker's local risk policy for the quote-sheet lane: whether monitoring is on, a cap on the
// book's net volatility sensitivity, per-asset caps, sizes and hourly fill budgets per horizon,
// optional volatility floors, and the optional activity limits and quote constraints.
//
// Its compact JSON form is the only one (saved workflow, command argument and result, agent
// views) and is deterministic: the same policy always gives the same bytes, which are hashed to
// recognise a changed policy. Reading checks only shape and types; `validate` checks the rules.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "maker_risk/activity/activity_limits.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace maker_risk {

struct AssetLimits {
  double delta_usd = 0;   // cap on |net dollar delta|
  double vega01_usd = 0;  // cap on |net vega per volatility point|
  std::array<std::uint64_t, 6> max_sizes{};      // per horizon, contracts
  std::array<std::uint64_t, 6> filled_per_hour{};  // per horizon, rolling hour
  std::optional<std::array<double, 6>> floor_vol;  // per horizon; none: no floor

  bool operator==(const AssetLimits&) const = default;
};

// The basis of recommended limits.
struct PresetBasis {
  std::string equity_usd;  // decimal text read by money_micro
  std::uint64_t as_of_ms = 0;

  bool operator==(const PresetBasis&) const = default;
};

struct Policy {
  static constexpr std::uint8_t kCurrentVersion = 3;

  std::uint8_t schema_version = kCurrentVersion;
  std::optional<activity::ActivityLimits> activity_limits;
  std::optional<quote_profile::QuoteProfile> quote_profile;
  bool enabled = false;
  std::optional<double> total_vega01_usd;
  std::map<std::string, AssetLimits> assets;  // by symbol
  std::optional<PresetBasis> preset_basis;

  // The first failing rule's sentence, or success; changes nothing.
  util::Status validate() const;

  // Lifts a saved version 1 or 2 to the current one and validates it; nothing when that fails.
  static std::optional<Policy> upgrade(Policy policy);

  // The recommended limits for the account's equity and the live sheet of `market`, based at
  // `as_of_ms`: monitoring off, no activity limits, no quote profile and no volatility floors.
  // Validated; refusals are the user's sentences (see recommended.cpp).
  static util::Result<Policy> recommended(const exchange::ExchangeSnapshot& market,
                                          std::uint64_t as_of_ms);

  bool operator==(const Policy&) const = default;
};

// The recommendation with what the user set by hand that it does not cover: each recommended
// asset takes the saved floor of the same symbol (or none), and the saved activity limits are kept
// with their per-asset entries narrowed to the recommended assets (none when none were saved).
Policy merge_recommended(Policy recommended, const std::optional<Policy>& saved);

const util::json::Record<AssetLimits>& json_record(util::json::Tag<AssetLimits>);
const util::json::Record<PresetBasis>& json_record(util::json::Tag<PresetBasis>);
const util::json::Record<Policy>& json_record(util::json::Tag<Policy>);

}  // namespace maker_risk
