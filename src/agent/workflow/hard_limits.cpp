/*
 * Decides whether an agent may propose a size for an asset, and whether a set of limits is well
 * formed. Check looks only at the allowed list and the caps, not at the mode, so limits that allow
 * every listed asset must pass through resolve_listed before they are checked.
 */
#include "agent/workflow/hard_limits.hpp"

#include <algorithm>
#include <set>

#include "assets/tagged_mode.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace agent::workflow {

util::Status HardLimits::validate() const {
  std::set<std::string_view> seen;
  for (const auto& symbol : allowed_assets) {
    if (!maker_risk::asset_symbol(symbol) || !max_sizes.contains(symbol)) {
      return util::fail(kInvalidLimits);
    }
    if (!seen.insert(symbol).second) return util::fail(kInvalidLimits);
  }
  // A cap may exist for an asset that is not allowed, but its symbol and size must still be valid.
  for (const auto& [symbol, size] : max_sizes) {
    if (!maker_risk::asset_symbol(symbol) || size < 1 || size > kMaxWholeSize) {
      return util::fail(kInvalidLimits);
    }
  }
  return {};
}

util::Status HardLimits::check(std::string_view symbol, std::uint64_t size) const {
  if (std::ranges::find(allowed_assets, symbol) == allowed_assets.end()) {
    return util::fail(std::string(symbol) + ": blocked by your allowed-assets limit");
  }
  const auto entry = max_sizes.find(std::string(symbol));
  // An allowed asset without a cap counts as 0, so size 1 is refused and size 0 passes.
  const std::uint64_t cap = entry == max_sizes.end() ? 0 : entry->second;
  if (size > cap) {
    return util::fail(std::string(symbol) + ": size " + std::to_string(size) +
                      " exceeds your size cap " + std::to_string(cap));
  }
  return {};
}

void HardLimits::resolve_listed(const std::vector<std::string>& listed) {
  if (allowed_asset_mode != assets::AllowedAssetMode::allListed) return;
  allowed_assets = listed;
  // Existing caps are kept: a listed asset capped at 5 stays at 5. Caps of symbols no longer
  // listed also remain, which lets update_catalog notice them.
  for (const auto& symbol : listed) max_sizes.try_emplace(symbol, kMaxWholeSize);
}

const util::json::Record<HardLimits>& json_record(util::json::Tag<HardLimits>) {
  static const auto record =
      util::json::Record<HardLimits>("HardLimits")
          .optional<assets::TaggedModeCodec>("allowedAssetMode", &HardLimits::allowed_asset_mode,
                                             util::json::Absent::omit)
          .required("allowedAssets", &HardLimits::allowed_assets)
          .required("maxSizes", &HardLimits::max_sizes);
  return record;
}

}  // namespace agent::workflow
