#include "maker_risk/monitor/mark.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "exchange/exchange_snapshot.hpp"

namespace maker_risk::monitor {

std::optional<double> mark(const exchange::ExchangeSnapshot& snapshot, std::string_view asset,
                           std::int64_t now) {
  if (snapshot.connection_healthy != true) return std::nullopt;
  const std::uint64_t generation = snapshot.catalog_generation;
  const bool live = std::any_of(
      snapshot.feed_status.begin(), snapshot.feed_status.end(), [&](const exchange::FeedState& f) {
        return f.symbol == asset && f.status == exchange::FeedLiveness::live &&
               f.generation == generation;
      });
  if (!live) return std::nullopt;
  const auto found = snapshot.source_prices.find(asset);
  if (found == snapshot.source_prices.end()) return std::nullopt;
  const exchange::SourcePrice& price = found->second;
  const auto offered =
      std::find_if(snapshot.take_assets->begin(), snapshot.take_assets->end(),
                   [&](const lane_b::take::TakeAsset& a) { return a.context.asset == asset; });
  if (offered == snapshot.take_assets->end() || offered->context.source != price.source) {
    return std::nullopt;
  }
  if (price.generation != generation) return std::nullopt;
  // In 128 bits, so that neither comparison can overflow.
  const __int128 ahead = static_cast<__int128>(price.observed_at) - now;
  if (ahead > 1'000 || -ahead > 5'000) return std::nullopt;
  double value = 0;
  const char* begin = price.price.data();
  const char* end = begin + price.price.size();
  const auto read = std::from_chars(begin, end, value);
  if (read.ec != std::errc() || read.ptr != end || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace maker_risk::monitor
