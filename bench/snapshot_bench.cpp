// The cost of applying one price tick to a full snapshot, against decoding the tick frame: the
// connection task copies the published snapshot, applies the decoded tick to the copy (a new price
// each time, so the maker terminal's revision rises) and publishes it, once per message. The
// snapshot holds 5 assets with 500 chart minutes each, 200 fill rows, 200 sheet-history rows and
// 200 fills in the maker terminal and the fill ledger; its large members are shared, so the copy
// must not cost more than the decode (ratio at most 1.0). Writing the snapshot's JSON is measured
// too, as a ratio to the same decode.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/client_protocol.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "util/async/watch.hpp"

namespace {

constexpr std::string_view kTickFrame =
    R"({"type":"price_tick","id":null,"server_ts":1767225600000,"payload":{"source":"binance-spot",)"
    R"("asset":"BTCUSDT","price":"100123.45","observed_at":1767225599870}})";
// The next tick of the same asset: a new price, so the maker terminal's revision rises each time.
constexpr std::string_view kNextTickFrame =
    R"({"type":"price_tick","id":null,"server_ts":1767225600100,"payload":{"source":"binance-spot",)"
    R"("asset":"BTCUSDT","price":"100123.50","observed_at":1767225599970}})";

const char* const kAssets[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ANTUSD"};

exchange::ExchangeSnapshot full_snapshot() {
  exchange::ExchangeSnapshot s;
  auto& closes = s.closes.edit();
  std::vector<assets::AssetInfo> catalog;
  for (const char* asset : kAssets) {
    catalog.push_back({asset, "USDT", "0.01"});
    s.prices.push_back({asset, "100.5"});
    s.price_updated_at[asset] = 1767225600000;
    s.feed_status.push_back({asset, exchange::FeedLiveness::live, "2026-01-01T00:00:00Z", 1});
    auto& series = closes[asset];
    for (std::int64_t minute = 0; minute < 500; ++minute) {
      series.push_back({1767225600000 + minute * 60000, "100123.45"});
    }
  }
  s.catalog_assets = catalog;
  auto& fills = s.fills.edit();
  auto& history = s.history.edit();
  auto& ledger = s.maker_ledger.edit();
  for (std::uint64_t i = 0; i < 200; ++i) {
    fills.push_back({i + 1, "BTC ≥ 65,000 at 14:05 UTC", 3, "0.425", "0.0025", "maker"});
    const maker_terminal::Fill fill{"fill_" + std::to_string(i),
                                    i + 1,
                                    "contract_1",
                                    "maker",
                                    1767225000000,
                                    {"binance-spot", "BTCUSDT", "above", "65000", 1767229200000},
                                    3,
                                    "0.425",
                                    "0.0025"};
    if (auto record = maker_risk::ledger::FillRecord::from_terminal(fill)) {
      ledger.record(std::move(*record), 1767225600000, true);
    }
    s.maker_terminal.record(fill);
    history.push_back({1767225600000 + i, i, "desk", "key_3", "2026-01-01T00:00:00Z",
                       "BTC 5m vol 0.5→0.6 · ETH edge 0.02→0.03", "rebalance"});
  }
  return s;
}

void BM_DecodeTick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(kTickFrame));
}
BENCHMARK(BM_DecodeTick);

void BM_ApplyTickAndPublish(benchmark::State& state) {
  util::async::Watch<exchange::ExchangeSnapshot> channel(full_snapshot());
  auto receiver = channel.subscribe();
  exchange::protocol::ClientProtocol protocol;
  protocol.connected();
  const auto first = exchange::protocol::wire::decode_ws(kTickFrame);
  const auto next = exchange::protocol::wire::decode_ws(kNextTickFrame);
  if (!first || !next) std::abort();
  bool odd = false;
  std::uint64_t revision = receiver.borrow()->maker_terminal.revision();
  for (auto _ : state) {
    exchange::ExchangeSnapshot copy = *receiver.borrow();
    odd = !odd;
    auto outcome = protocol.apply(odd ? *first : *next, copy);
    if (!outcome || copy.maker_terminal.revision() == revision) std::abort();
    revision = copy.maker_terminal.revision();
    channel.send(std::move(copy));
  }
}
BENCHMARK(BM_ApplyTickAndPublish);

void BM_WriteSnapshotJson(benchmark::State& state) {
  const exchange::ExchangeSnapshot s = full_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(s.to_text());
}
BENCHMARK(BM_WriteSnapshotJson);

}  // namespace

BENCHMARK_MAIN();
