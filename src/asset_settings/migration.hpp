#pragma once

#include "agent/workflow/hard_limits.hpp"
#include "asset_settings/saved.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/result.hpp"

namespace asset_settings {

// The first document of an account, built from its older agent hard limits and Make limits:
// revision 0, not acknowledged; every old cap kept as history, one cap per asset, and the assets
// whose two old caps disagreed marked for cap review (they keep their old caps until then).
util::Result<Saved> migrated(const agent::workflow::HardLimits& sheet,
                             const lane_b::make::types::MakeLimits& custom);

}  // namespace asset_settings
