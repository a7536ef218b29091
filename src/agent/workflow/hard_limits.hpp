#pragma once

// The user's hard limits on agent sheet proposals: which assets an agent may propose (every listed
// asset, or the selected ones) and the largest whole size per asset.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/allowed_asset_mode.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::workflow {

inline constexpr std::uint64_t kMaxWholeSize = 9'007'199'254'740'991;  // 2^53 - 1

// JSON: {"allowedAssetMode" (left out when absent), "allowedAssets", "maxSizes"}; reading refuses
// other keys, and reads a null mode as absent.
struct HardLimits {
  std::vector<std::string> allowed_assets;
  std::map<std::string, std::uint64_t> max_sizes;  // symbol -> whole size
  std::optional<assets::AllowedAssetMode> allowed_asset_mode;

  bool operator==(const HardLimits&) const = default;

  // Every allowed asset a well-formed symbol, listed once, with a size; every size key a
  // well-formed symbol and every size from 1 to 2^53 - 1. Empty limits are valid.
  util::Status validate() const;

  // Whether an agent may put `size` on the sheet of `symbol`: "{symbol}: blocked by your
  // allowed-assets limit" when the symbol is not allowed, "{symbol}: size {size} exceeds your size
  // cap {cap}" above its cap (0 without one). A size equal to the cap passes.
  util::Status check(std::string_view symbol, std::uint64_t size) const;

  // For mode "allListed" only: the allowed assets become the listed symbols in their order, and
  // each listed symbol without a cap gets the largest size. Other limits are left as they are.
  void resolve_listed(const std::vector<std::string>& listed);
};

inline constexpr const char* kInvalidLimits =
    "Choose listed assets and whole-number size caps from 1 to the JSON-safe schema maximum";

const util::json::Record<HardLimits>& json_record(util::json::Tag<HardLimits>);

}  // namespace agent::workflow
