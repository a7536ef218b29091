/*
 * Loads the saved Make store and moves out its limits, reducing every load failure to one fixed
 * message.
 */
#include "lane_b/make/asset_migration.hpp"

#include "lane_b/make/store.hpp"

namespace lane_b::make {

util::Result<types::MakeLimits> asset_migration_limits(const std::filesystem::path& path) {
  auto saved = store::load(path);
  if (!saved) return util::fail(kUnreadableMakeSettings);
  return std::move(saved->settings.limits);
}

}  // namespace lane_b::make
