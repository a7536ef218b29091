// Decoding server frames, side by side with a plain parse of the same text: a price tick (the
// most frequent frame) and a routed custom RFQ offer (which is also checked against its envelope
// document and its own document). The decoder should cost at most twice the parse for the tick
// and three times for the offer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "exchange/protocol/wire/decode.hpp"

namespace {

constexpr std::string_view kTickFrame =
    R"({"type":"price_tick","id":null,"server_ts":1767225600000,"payload":{"source":"binance-spot",)"
    R"("asset":"BTCUSDT","price":"100123.45","observed_at":1767225599870}})";

// A routed offer: two assets, two blocks.
constexpr std::string_view kOfferFrame =
    R"({"type":"custom_rfq_offer","id":null,"server_ts":1767224401000,"payload":{"rfq_id":"rfq_1",)"
    R"("contract":{"structure":{"version":"structure/v1","expiry":1767225600000,"size":"2.5","assets":[)"
    R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],)"
    R"("payoff":{"sum":[{"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"},)"
    R"({"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.5","payout_usd":"25"}]}},)"
    R"("computed":{"max_payout_usd":"312.5","bound_kind":"exact","breakpoints":[)"
    R"({"asset":"BTCUSDT","prices":["0","95000","105000"]},{"asset":"ETHUSDT","prices":["0","3500.5"]}]}},)"
    R"("side":"buy","window_ends_at":1767224700000}})";

void check(std::string_view frame) {
  const auto decoded = exchange::protocol::wire::decode_ws(frame);
  if (!decoded) {
    std::fprintf(stderr, "the benchmark frame does not decode: %s\n", decoded.error().c_str());
    std::abort();
  }
}

void BM_ParseTick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kTickFrame));
}

void BM_DecodeTick(benchmark::State& state) {
  check(kTickFrame);
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(kTickFrame));
}

void BM_ParseOffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kOfferFrame));
}

void BM_DecodeOffer(benchmark::State& state) {
  check(kOfferFrame);
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(kOfferFrame));
}

BENCHMARK(BM_ParseTick);
BENCHMARK(BM_DecodeTick);
BENCHMARK(BM_ParseOffer);
BENCHMARK(BM_DecodeOffer);

}  // namespace

BENCHMARK_MAIN();
