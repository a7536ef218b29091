#include "agent/workflow/asset_migration.hpp"

#include <system_error>

namespace agent::workflow {

util::Result<HardLimits> asset_migration_limits(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    HardLimits limits;
    limits.allowed_asset_mode = assets::AllowedAssetMode::allListed;
    return limits;
  }
  return util::fail(kUnreadableWorkflow);
}

}  // namespace agent::workflow
