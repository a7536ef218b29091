/*
 * Keeps per-asset close series inside a snapshot the caller hands in. New closes are folded into
 * the kept ones through a map keyed by time, and reading copies out the tail of the result.
 */
#include "charts/series.hpp"

#include <algorithm>
#include <map>

#include "exchange/exchange_snapshot.hpp"

namespace charts {

void record(exchange::ExchangeSnapshot& snapshot, std::string_view asset,
            const std::vector<Close>& closes) {
  if (!snapshot.is_listed(asset)) return;
  const std::string symbol(asset);
  std::map<std::int64_t, std::string> merged;
  if (const auto kept = snapshot.closes->find(symbol); kept != snapshot.closes->end()) {
    for (const Close& close : kept->second) merged[close.time] = close.close;
  }
  // Runs after the kept closes so that a new close overwrites a kept one of the same time; the
  // map's ascending keys then let the loop below drop the oldest from the front.
  for (const Close& close : closes) merged[close.time] = close.close;
  while (merged.size() > kMaxCloses) merged.erase(merged.begin());
  std::vector<Close> series;
  series.reserve(merged.size());
  for (auto& [time, close] : merged) series.push_back(Close{time, std::move(close)});
  snapshot.closes.edit()[symbol] = std::move(series);
}

util::Result<std::vector<Close>> read(const exchange::ExchangeSnapshot& snapshot,
                                      std::string_view asset, std::size_t limit) {
  if (!snapshot.is_listed(asset)) return util::fail(std::string(kNotListed));
  const auto kept = snapshot.closes->find(std::string(asset));
  if (kept == snapshot.closes->end()) return std::vector<Close>{};
  // Cannot exceed the series length, which keeps the iterator arithmetic in range: limit 1000 with
  // 120 kept closes gives 120.
  const std::size_t n = std::min({limit, kMaxCloses, kept->second.size()});
  return std::vector<Close>(kept->second.end() - static_cast<std::ptrdiff_t>(n),
                            kept->second.end());
}

}  // namespace charts
