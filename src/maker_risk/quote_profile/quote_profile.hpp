#pragma once

// The quote constraints of the sheet lane: per asset a minimum edge and the cap utilisation at
// which quoted sizes start to taper. They act only while the profile is enabled, which the policy's
// cap monitoring must be.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker_risk/volatility.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace maker_risk {
struct Policy;
}  // namespace maker_risk

namespace maker_risk::quote_profile {

struct QuoteAsset {
  std::optional<double> min_edge;      // USD per $1 contract
  double size_taper_start_pct = 50;    // percent of cap utilisation

  bool operator==(const QuoteAsset&) const = default;
};

// A sheet's six volatilities and its edge.
struct Sheet {
  Curve vols{};
  double edge = 0;

  bool operator==(const Sheet&) const = default;
};

struct QuoteProfile {
  bool enabled = false;
  std::map<std::string, QuoteAsset> assets;  // by symbol

  // Against the policy that holds it: success, "Enable cap monitoring before enabling quote
  // constraints", or "Quote constraints need configured assets, edge in [0, 0.999], and size
  // taper start from 0 to 50 percent".
  util::Status validate(const Policy& policy) const;

  // The fraction of cap utilisation at which the asset's sizes start to shrink: its
  // sizeTaperStartPct / 100 while enabled with an entry for the asset, else 0.5.
  double taper_start(std::string_view asset) const;

  // The sheet raised to the asset's floor curve and minimum edge while enabled; unchanged
  // otherwise. Where one side of a comparison is not a number, the other is taken.
  Sheet effective(std::string_view asset, const std::optional<Curve>& floor,
                  const Sheet& sheet) const;

  // Before a sheet is sent: success while disabled; otherwise the sentence of `validate`, of
  // agent::proposal::validate_merged, "Quote constraints need configured asset caps" or "Quote
  // bounds changed. Preview and review the effective sheet again." when the sheet is not already
  // its own effective sheet.
  util::Status require_effective(const Policy& policy, std::string_view asset,
                                 const Sheet& sheet) const;

  // The constraints block for an agent's prompt (an object, keys in byte order, numbers that are
  // not finite as null), describing the policy's configured assets that `assets` names.
  nlohmann::json prompt(const Policy& policy, const std::vector<std::string>& assets,
                        std::uint64_t revision) const;

  bool operator==(const QuoteProfile&) const = default;
};

// The size factor for a cap utilisation u and a taper start s: 1 up to the start, then falling
// linearly to 0 at full utilisation, and 0 beyond.
double taper(double utilisation, double start);

const util::json::Record<QuoteAsset>& json_record(util::json::Tag<QuoteAsset>);
const util::json::Record<QuoteProfile>& json_record(util::json::Tag<QuoteProfile>);

}  // namespace maker_risk::quote_profile
