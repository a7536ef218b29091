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
#include "offer_frame.hpp"

namespace {

constexpr std::string_view kTickFrame =
    R"({"type":"price_tick","id":null,"server_ts":1767225600000,"payload":{"source":"binance-spot",)"
    R"("asset":"BTCUSDT","price":"100123.45","observed_at":1767225599870}})";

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
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bench::kOfferFrame));
}

void BM_DecodeOffer(benchmark::State& state) {
  check(bench::kOfferFrame);
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(bench::kOfferFrame));
}

BENCHMARK(BM_ParseTick);
BENCHMARK(BM_DecodeTick);
BENCHMARK(BM_ParseOffer);
BENCHMARK(BM_DecodeOffer);

}  // namespace

BENCHMARK_MAIN();
