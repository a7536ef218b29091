#include "agent/workflow/hard_limits.hpp"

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
  for (const auto& [symbol, size] : max_sizes) {
    if (!maker_risk::asset_symbol(symbol) || size < 1 || size > kMaxWholeSize) {
      return util::fail(kInvalidLimits);
    }
  }
  return {};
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
