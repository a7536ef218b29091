/*
 * Checks a policy against its rules, lifts saved ones to the current version and maps them to
 * JSON. `validate` goes from the header to the assets and then to the optional parts, stopping at
 * the first failure. `upgrade` ends in `validate`, so a policy it returns has passed the same
 * rules.
 */
#include "maker_risk/policy.hpp"

#include <algorithm>

#include "maker_risk/values.hpp"
#include "maker_risk/volatility.hpp"
#include "util/json/json.hpp"

namespace maker_risk {
namespace {

constexpr std::string_view kHeaderRule =
    "Choose positive USD delta and volatility sensitivity limits before enabling monitoring.";
constexpr std::string_view kAssetRule =
    "Risk limits need positive USD values, whole quantities and a valid six-point floor curve. "
    "Zero quantity pauses the whole asset.";
constexpr std::string_view kPresetRule = "Recommended limits need their equity and time basis.";

// This is 2^53 - 1: up to here a double holds every whole number exactly, so quantities survive
// JSON readers that keep numbers as doubles.
constexpr double kMaxSafe = 9'007'199'254'740'991.0;
constexpr std::uint64_t kMaxSafeQuantity = 9'007'199'254'740'991;

// Zero is refused because the monitor divides exposure by these caps.
bool usd_cap(double value) { return positive_finite(value) && value <= kMaxSafe; }

bool valid_asset(const std::string& symbol, const AssetLimits& limits) {
  if (!asset_symbol(symbol)) return false;
  if (!usd_cap(limits.delta_usd) || !usd_cap(limits.vega01_usd)) return false;
  // Zero passes: it is a valid size or budget, and it pauses the asset because the monitor takes
  // the minimum over all horizons.
  const auto safe = [](std::uint64_t q) { return q <= kMaxSafeQuantity; };
  if (!std::all_of(limits.max_sizes.begin(), limits.max_sizes.end(), safe) ||
      !std::all_of(limits.filled_per_hour.begin(), limits.filled_per_hour.end(), safe)) {
    return false;
  }
  return !limits.floor_vol || valid_curve(*limits.floor_vol);
}

}  // namespace

util::Status Policy::validate() const {
  // The total cap and at least one asset are required only when monitoring is enabled, so an
  // unfinished policy can be valid while switched off. A total cap that is present is checked
  // either way.
  const bool header = schema_version == kCurrentVersion && assets.size() <= 128 &&
                      (!total_vega01_usd || usd_cap(*total_vega01_usd)) &&
                      (!enabled || (!assets.empty() && total_vega01_usd));
  if (!header) return util::fail(std::string(kHeaderRule));
  for (const auto& [symbol, limits] : assets) {
    if (!valid_asset(symbol, limits)) return util::fail(std::string(kAssetRule));
  }
  if (activity_limits) {
    // The nested checks receive the whole policy, whose header and assets have already passed at
    // this point.
    if (auto checked = activity_limits->validate(*this); !checked) return checked;
  }
  if (quote_profile) {
    if (auto checked = quote_profile->validate(*this); !checked) return checked;
  }
  if (preset_basis) {
    const auto equity = money_micro(preset_basis->equity_usd);
    // A time of 0 is the member's default and counts as missing; the equity must both read as
    // money and be above zero.
    if (preset_basis->as_of_ms == 0 || !equity || *equity == 0) {
      return util::fail(std::string(kPresetRule));
    }
  }
  return {};
}

std::optional<Policy> Policy::upgrade(Policy policy) {
  // The two steps chain, so version 1 reaches 3 in one call. A part that the stated version should
  // not contain blocks its step: version 1 with a quote profile stays at 1, and version 1 with
  // activity limits stops at 2. Validation then refuses both, as it accepts only the current
  // version.
  if (policy.schema_version == 1 && !policy.quote_profile) policy.schema_version = 2;
  if (policy.schema_version == 2 && !policy.activity_limits) policy.schema_version = 3;
  if (!policy.validate()) return std::nullopt;
  return policy;
}

const util::json::Record<AssetLimits>& json_record(util::json::Tag<AssetLimits>) {
  static const auto record = util::json::Record<AssetLimits>("AssetLimits")
                                 .required("deltaUsd", &AssetLimits::delta_usd)
                                 .required("vega01Usd", &AssetLimits::vega01_usd)
                                 .required("maxSizes", &AssetLimits::max_sizes)
                                 .required("filledPerHour", &AssetLimits::filled_per_hour)
                                 .optional("floorVol", &AssetLimits::floor_vol);
  return record;
}

const util::json::Record<PresetBasis>& json_record(util::json::Tag<PresetBasis>) {
  static const auto record = util::json::Record<PresetBasis>("PresetBasis")
                                 .required("equityUsd", &PresetBasis::equity_usd)
                                 .required("asOfMs", &PresetBasis::as_of_ms);
  return record;
}

// The two `omit` members disappear when unset, while the other optional ones are written as null.
// Because the bytes are hashed to recognise a changed policy, altering a name or this choice makes
// an unchanged policy look changed.
const util::json::Record<Policy>& json_record(util::json::Tag<Policy>) {
  static const auto record =
      util::json::Record<Policy>("Policy")
          .required("schemaVersion", &Policy::schema_version)
          .optional("activityLimits", &Policy::activity_limits, util::json::Absent::omit)
          .optional("quoteProfile", &Policy::quote_profile, util::json::Absent::omit)
          .required("enabled", &Policy::enabled)
          .optional("totalVega01Usd", &Policy::total_vega01_usd)
          .required("assets", &Policy::assets)
          .optional("presetBasis", &Policy::preset_basis);
  return record;
}

}  // namespace maker_risk
