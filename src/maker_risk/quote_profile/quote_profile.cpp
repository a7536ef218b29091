/*
 * Holds quotes to the policy's volatility floors and the profile's minimum edges, and works out
 * how far quoted sizes shrink as caps fill. The floor curves live in the policy and the edges and
 * taper starts in the profile, so most checks need both. A sheet is raised to its bounds in one
 * place, and the gate before sending compares against that result and refuses a difference instead
 * of adjusting the sheet. The prompt block describes the same bounds to an agent, and the JSON
 * records at the end read and write the profile.
 */
#include "maker_risk/quote_profile/quote_profile.hpp"

#include <algorithm>
#include <cmath>

#include "agent/proposal/proposal.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace maker_risk::quote_profile {
namespace {

constexpr std::string_view kMonitoringOff =
    "Enable cap monitoring before enabling quote constraints";
constexpr std::string_view kConstraints =
    "Quote constraints need configured assets, edge in [0, 0.999], and size taper start from 0 to "
    "50 percent";
constexpr std::string_view kNoCaps = "Quote constraints need configured asset caps";
constexpr std::string_view kBoundsChanged =
    "Quote bounds changed. Preview and review the effective sheet again.";
constexpr std::string_view kEnforcement =
    "This app only (best effort). Quote floors apply only when quoteBoundsEnabled; cap monitoring "
    "and missing-data pauses apply only when capMonitoringEnabled. One whole-asset size taper; "
    "never raise sizes or limits; saving never resumes quoting";

// Both ends of each range are allowed, and an absent minimum edge passes. The range test is
// written as a negated conjunction so that not-a-number fails it.
bool valid_asset(const QuoteAsset& asset) {
  if (asset.min_edge &&
      !(std::isfinite(*asset.min_edge) && *asset.min_edge >= 0 && *asset.min_edge <= 0.999)) {
    return false;
  }
  const double start = asset.size_taper_start_pct;
  // The limit of 50 keeps the divisor 1 - start in taper at 0.5 or more once the percentage has
  // become a fraction.
  return std::isfinite(start) && start >= 0 && start <= 50;
}

// The larger of the two; where one is not a number, the other.
double raised(double value, double floor) {
  // Not-a-number is handled before std::max, whose result would otherwise depend on the order of
  // its arguments. If both are not a number, so is the result.
  if (std::isnan(value)) return floor;
  if (std::isnan(floor)) return value;
  return std::max(value, floor);
}

// The taper start: missing or null means 50 percent.
struct TaperStartCodec {
  using value_type = double;
  // Takes the default from a fresh QuoteAsset, so the 50 is written only in the struct. The range
  // is left to validate.
  static bool read(const nlohmann::json& in, double& out, util::json::ReadContext& cx) {
    if (in.is_null()) {
      out = QuoteAsset{}.size_taper_start_pct;
      return true;
    }
    return util::json::Codec<double>::read(in, out, cx);
  }
  static void write(double value, util::json::Writer& w) { w.number(value); }
};

// JSON has no literal for infinity or not-a-number, so these become null.
nlohmann::json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

util::Status QuoteProfile::validate(const Policy& policy) const {
  if (enabled && !policy.enabled) return util::fail(std::string(kMonitoringOff));
  // Entries are checked even while the profile is disabled, so a stored entry for an asset without
  // limits in the policy fails. An empty map passes.
  const bool configured = std::all_of(assets.begin(), assets.end(), [&](const auto& entry) {
    return policy.assets.contains(entry.first);
  });
  const bool values = std::all_of(assets.begin(), assets.end(),
                                  [](const auto& entry) { return valid_asset(entry.second); });
  // 128 entries are accepted and 129 are not. All three conditions share one sentence.
  if (assets.size() > 128 || !configured || !values) return util::fail(std::string(kConstraints));
  return {};
}

double QuoteProfile::taper_start(std::string_view asset) const {
  if (enabled) {
    if (const auto found = assets.find(std::string(asset)); found != assets.end()) {
      return found->second.size_taper_start_pct / 100;
    }
  }
  // Matches the default of 50 percent, so an asset without an entry tapers like one with a default
  // entry.
  return 0.5;
}

// Works node by node. The larger of two curves whose total variance never falls has the same
// property, so raising a valid sheet to a valid floor keeps it valid. Applying it twice gives the
// same sheet as applying it once.
Sheet QuoteProfile::effective(std::string_view asset, const std::optional<Curve>& floor,
                              const Sheet& sheet) const {
  if (!enabled) return sheet;
  Sheet out = sheet;
  if (floor) {
    for (std::size_t i = 0; i < out.vols.size(); ++i) out.vols[i] = raised(out.vols[i], (*floor)[i]);
  }
  // An asset without an entry keeps its own edge, though its floor curve was still applied above.
  if (const auto found = assets.find(std::string(asset));
      found != assets.end() && found->second.min_edge) {
    out.edge = raised(out.edge, *found->second.min_edge);
  }
  return out;
}

util::Status QuoteProfile::require_effective(const Policy& policy, std::string_view asset,
                                             const Sheet& sheet) const {
  if (!enabled) return {};
  if (auto checked = validate(policy); !checked) return checked;
  if (auto checked = agent::proposal::validate_merged(asset, sheet.vols, 1, sheet.edge);
      !checked) {
    return checked;
  }
  // The floor curve is stored with the asset's limits, so without them the effective sheet can't
  // be worked out.
  const auto limits = policy.assets.find(std::string(asset));
  if (limits == policy.assets.end()) return util::fail(std::string(kNoCaps));
  // Exact comparison works because raising returns one of its two inputs untouched. With an edge
  // of 0.01 and a minimum of 0.02 the target edge is 0.02, so the sheet is refused.
  const Sheet target = effective(asset, limits->second.floor_vol, sheet);
  // Plain comparisons: a not-a-number on either side counts as a difference.
  bool same = target.edge == sheet.edge;
  for (std::size_t i = 0; i < sheet.vols.size(); ++i) same = same && target.vols[i] == sheet.vols[i];
  if (!same) return util::fail(std::string(kBoundsChanged));
  return {};
}

nlohmann::json QuoteProfile::prompt(const Policy& policy, const std::vector<std::string>& assets,
                                    std::uint64_t revision) const {
  nlohmann::json described = nlohmann::json::object();
  // Walks the policy, so a requested symbol without limits is left out silently.
  for (const auto& [symbol, limits] : policy.assets) {
    if (std::find(assets.begin(), assets.end(), symbol) == assets.end()) continue;
    std::optional<double> min_edge;
    if (enabled) {
      // The parameter hides the member of the same name, hence the explicit this.
      if (const auto found = this->assets.find(symbol); found != this->assets.end()) {
        min_edge = found->second.min_edge;
      }
    }
    // The floor is described even while the profile is disabled; quoteFloorEnabled tells whether
    // it applies.
    nlohmann::json floor = nullptr;
    if (limits.floor_vol) {
      floor = nlohmann::json::array();
      for (const double v : *limits.floor_vol) floor.push_back(number(v));
    }
    described[symbol] = {
        {"deltaUsd", number(limits.delta_usd)},
        {"floorVol", std::move(floor)},
        {"minEdge", min_edge ? number(*min_edge) : nlohmann::json(nullptr)},
        {"quoteFloorEnabled", enabled && limits.floor_vol.has_value()},
        {"sizeTaperStartPct", number(taper_start(symbol) * 100)},
        {"vega01Usd", number(limits.vega01_usd)},
    };
  }
  return {
      {"assets", std::move(described)},
      {"capMonitoringEnabled", policy.enabled},
      {"enforcement", kEnforcement},
      {"quoteBoundsEnabled", enabled},
      {"revision", revision},
      {"totalVega01Usd",
       policy.total_vega01_usd ? number(*policy.total_vega01_usd) : nlohmann::json(nullptr)},
      {"units",
       {
           {"deltaUsd", "USD dollar delta"},
           {"floorVol", "annual decimal sigma, 1m/5m/15m/1h/4h/1d"},
           {"minEdge", "USD per $1 contract; 0.01 is 1 cent"},
           {"sizeTaperStartPct", "percent of cap utilization, 0 to 50"},
           {"vega01Usd", "USD per +1 annual volatility percentage point"},
       }},
  };
}

double taper(double utilisation, double start) {
  // With a start of 0.5, a utilisation of 0.75 gives 0.25 / 0.5 = 0.5, and 1.2 gives -0.4, held at
  // 0. A utilisation that is not a number also ends at 0, because std::max keeps its first
  // argument when the comparison is false.
  if (start >= utilisation) return 1;
  return std::min(1.0, std::max(0.0, (1 - utilisation) / (1 - start)));
}

const util::json::Record<QuoteAsset>& json_record(util::json::Tag<QuoteAsset>) {
  static const auto record =
      util::json::Record<QuoteAsset>("QuoteAsset")
          .optional("minEdge", &QuoteAsset::min_edge)
          .defaulted<TaperStartCodec>("sizeTaperStartPct", &QuoteAsset::size_taper_start_pct);
  return record;
}

const util::json::Record<QuoteProfile>& json_record(util::json::Tag<QuoteProfile>) {
  static const auto record = util::json::Record<QuoteProfile>("QuoteProfile")
                                 .required("enabled", &QuoteProfile::enabled)
                                 .required("assets", &QuoteProfile::assets);
  return record;
}

}  // namespace maker_risk::quote_profile
