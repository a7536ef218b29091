#pragma once

// The strike grid of a taker's structure: every strike must be a positive whole multiple of the
// catalog tick size of its asset, as the admission offers that asset (same asset, source and
// settlement). The first violation is one sentence for whoever wrote the structure; nothing is
// rounded.

#include <span>

#include "exchange/custom/structure.hpp"
#include "lane_b/take/take_asset.hpp"
#include "util/result.hpp"

namespace lane_b::take::grid {

util::Status validate(const exchange::custom::Structure& structure, std::span<const TakeAsset> assets);

}  // namespace lane_b::take::grid
