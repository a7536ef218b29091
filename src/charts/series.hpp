#pragma once

// The recent one-minute close series of each listed asset, kept in the exchange snapshot for the
// price chart: merged per minute, at most the 500 newest kept, read back newest last.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "charts/close.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace charts {

inline constexpr std::size_t kMaxCloses = 500;
inline constexpr std::string_view kNotListed = "Choose an asset in the current catalog";

// Merges `closes` into the asset's series when the snapshot's catalog lists the asset: a close
// replaces a kept close of the same time (of two new ones the later in the list wins), the series
// is kept in time order and cut to its 500 newest. Otherwise nothing changes.
void record(exchange::ExchangeSnapshot& snapshot, std::string_view asset,
            const std::vector<Close>& closes);

// The asset's last min(limit, 500) closes, oldest first; refused for an asset outside the
// snapshot's catalog.
util::Result<std::vector<Close>> read(const exchange::ExchangeSnapshot& snapshot,
                                      std::string_view asset, std::size_t limit);

}  // namespace charts
