#pragma once

#include <filesystem>

#include "agent/workflow/hard_limits.hpp"
#include "util/result.hpp"

namespace agent::workflow {

// The hard limits of an account's saved workflow file, for building its asset settings. A missing
// file gives mode "allListed" with no assets and no sizes; a file that cannot be read, is not a
// valid workflow file or cannot be upgraded gives "Saved agent settings couldn't be read. Reset to
// start fresh.". Only reads.
util::Result<HardLimits> asset_migration_limits(const std::filesystem::path& path);

}  // namespace agent::workflow
