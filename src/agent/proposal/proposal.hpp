#pragma once

// Checks of sheet proposals made by agents.

#include <array>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace agent::proposal {

// The merged values of one asset's sheet row: six volatilities in horizon order ("1m" … "1d"),
// a maximum size and an edge. Success, or one sentence that begins with the symbol:
//   "{symbol}: {point} vol must be in (0, 10]"
//   "{symbol}: total variance falls from {earlier} to {later}; {later} vol must be ≥ {minimum}"
//   "{symbol}: edge must be in [0, 0.999]"
//   "{symbol}: max_size must be a whole number >= 1"
util::Status validate_merged(std::string_view symbol, const std::array<double, 6>& vols,
                             std::uint64_t max_size, double edge);

}  // namespace agent::proposal
