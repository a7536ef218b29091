/*
 * Reading has two layers of outcome: a failed read passes its error on, while a successful read
 * may still hold no file, which gives limits that allow every listed asset.
 */
#include "agent/workflow/asset_migration.hpp"

#include "agent/workflow/workflow_file.hpp"

namespace agent::workflow {

util::Result<HardLimits> asset_migration_limits(const std::filesystem::path& path) {
  auto loaded = read_workflow_file(path);
  if (!loaded) return util::fail(std::move(loaded.error()));
  if (!*loaded) {
    HardLimits limits;
    limits.allowed_asset_mode = assets::AllowedAssetMode::allListed;
    return limits;
  }
  return std::move((*loaded)->saved.limits);
}

}  // namespace agent::workflow
