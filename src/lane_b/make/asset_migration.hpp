#pragma once

#include <filesystem>

#include "lane_b/make/types/settings.hpp"
#include "util/result.hpp"

namespace lane_b::make {

inline constexpr const char* kUnreadableMakeSettings =
    "Saved Custom quotes settings could not be read; asset settings remain blocked";

// The limits of the Make store at `path`, for building an account's asset settings: a missing
// store gives the limits of a new one (no allowed assets, maxSize "1"); a store that cannot be
// read, is too large, does not parse or fails the store's own checks gives
// kUnreadableMakeSettings. Only reads; never writes or creates the store.
util::Result<types::MakeLimits> asset_migration_limits(const std::filesystem::path& path);

}  // namespace lane_b::make
