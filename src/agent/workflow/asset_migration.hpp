#pragma once

#include <filesystem>

#include "agent/workflow/hard_limits.hpp"
#include "util/result.hpp"

namespace agent::workflow {

inline constexpr const char* kUnreadableWorkflow =
    "Saved agent settings couldn't be read. Reset to start fresh.";

// The hard limits of an account's saved workflow file, for building its asset settings. A missing
// file gives mode "allListed" with no assets and no sizes. No build writes a workflow file yet,
// so a file that exists cannot be upgraded and gives kUnreadableWorkflow. Only reads.
util::Result<HardLimits> asset_migration_limits(const std::filesystem::path& path);

}  // namespace agent::workflow
