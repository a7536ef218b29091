/*
 * Looks up an asset's price in the snapshot and returns it only when every check passes in turn.
 * Feed and price must both carry the snapshot's catalog generation, so a value left over from an
 * earlier connection is not used.
 */
#include "maker_risk/monitor/mark.hpp"

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/values.hpp"
#include "maker_risk/volatility.hpp"

namespace maker_risk::monitor {

namespace {

constexpr std::int64_t kMaxAgeMs = 5'000;
constexpr std::int64_t kMaxAheadMs = 1'000;

}  // namespace

std::optional<double> mark(const exchange::ExchangeSnapshot& snapshot, std::string_view asset,
                           std::int64_t now) {
  if (snapshot.connection_healthy != true) return std::nullopt;
  const std::uint64_t generation = snapshot.catalog_generation;
  bool live = false;
  for (const exchange::FeedState& feed : snapshot.feed_status) {
    if (feed.symbol == asset && feed.status == exchange::FeedLiveness::live &&
        feed.generation == generation) {
      live = true;
      break;
    }
  }
  if (!live) return std::nullopt;
  const auto found = snapshot.source_prices.find(std::string(asset));
  if (found == snapshot.source_prices.end()) return std::nullopt;
  const exchange::SourcePrice& price = found->second;
  const lane_b::take::TakeAsset* offered = nullptr;
  // Only the first offered entry of the asset is consulted; a later one with a matching source
  // does not help.
  for (const lane_b::take::TakeAsset& entry : *snapshot.take_assets) {
    if (entry.context.asset == asset) {
      offered = &entry;
      break;
    }
  }
  if (offered == nullptr || offered->context.source != price.source) return std::nullopt;
  if (price.generation != generation) return std::nullopt;
  // A price 800 ms ahead passes and one 1,200 ms ahead fails. An accepted future price has a
  // negative age, so it also passes the next test, where exactly 5,000 ms is still accepted.
  if (price.observed_at > now && saturating_sub(price.observed_at, now) > kMaxAheadMs) {
    return std::nullopt;
  }
  if (saturating_sub(now, price.observed_at) > kMaxAgeMs) return std::nullopt;
  const auto value = decimal_float(price.price);
  if (!value || !positive_finite(*value)) return std::nullopt;
  return value;
}

}  // namespace maker_risk::monitor
