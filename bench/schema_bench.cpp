// Validating a typical custom-market frame against "custom_envelope", side by side with parsing
// the same text. Validation should cost no more than the parse it follows.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "exchange/custom/schema/registry.hpp"
#include "exchange/custom/schema/schema.hpp"

namespace {

// A routed offer as the exchange pushes it: two assets, three blocks, about a kilobyte.
constexpr std::string_view kOfferFrame =
    R"({"type":"custom_rfq_offer","id":null,"server_ts":1767224401123,"payload":{"rfq_id":"rfq_01JH8K2V6Q9TZ3M4N5P6R7S8T9",)"
    R"("contract":{"structure":{"version":"structure/v1","expiry":1767225600000,"size":"2.5","assets":[)"
    R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],)"
    R"("payoff":{"sum":[{"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"},)"
    R"({"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.5","payout_usd":"25"},)"
    R"({"kind":"butterfly","asset":"ETHUSDT","lower":"3200","peak":"3400.25","upper":"3600","payout_usd":"40"}]}},)"
    R"("computed":{"max_payout_usd":"412.5","bound_kind":"exact","breakpoints":[)"
    R"({"asset":"BTCUSDT","prices":["0","95000","105000"]},)"
    R"({"asset":"ETHUSDT","prices":["0","3200","3400.25","3500.5","3600"]}]}},)"
    R"("side":"buy","window_ends_at":1767224700000}})";

// Parses and checks the frame on the first call only; later calls return the same object. It is
// const because the benchmarks that use it share it.
const nlohmann::json& frame() {
  static const nlohmann::json parsed = [] {
    auto value = nlohmann::json::parse(kOfferFrame);
    // An invalid frame could be rejected partway and make validation look cheaper than it is.
    if (!exchange::custom::schema::validate("custom_envelope", value)) {
      std::fputs("the benchmark frame is not a valid custom frame\n", stderr);
      std::abort();
    }
    return value;
  }();
  return parsed;
}

// The parsed value is destroyed at the end of each pass, so this time includes freeing it.
void BM_ParseFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kOfferFrame);
    benchmark::DoNotOptimize(value);
  }
  // Total bytes over all iterations, from which the library derives a rate. BM_ValidateFrame uses
  // the same size, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOfferFrame.size()));
  state.counters["frame_bytes"] = static_cast<double>(kOfferFrame.size());
}
BENCHMARK(BM_ParseFrame);

void BM_ValidateFrame(benchmark::State& state) {
  // Fetched before the loop, which keeps the first call's parse and check out of the timing.
  const nlohmann::json& value = frame();
  for (auto _ : state) {
    auto status = exchange::custom::schema::validate("custom_envelope", value);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOfferFrame.size()));
}
BENCHMARK(BM_ValidateFrame);

// Both in one loop, interleaved, so that the ratio compares like with like.
void BM_ValidateOverParse(benchmark::State& state) {
  frame();  // the registry is built before timing starts
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration declared without them starts with an indeterminate value, and
  // both are summed into.
  Clock::duration parsing{}, validating{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto value = nlohmann::json::parse(kOfferFrame);
    // This one reading ends the parse and starts the validation, so no time between the two is
    // lost or counted twice.
    const auto t1 = Clock::now();
    auto status = exchange::custom::schema::validate("custom_envelope", value);
    const auto t2 = Clock::now();
    // Placed after t2 so that it is charged to neither sum. Destroying value and status also falls
    // outside both, so parse_ns can come out below the time of BM_ParseFrame.
    benchmark::DoNotOptimize(status);
    parsing += t1 - t0;
    validating += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  // The mean per pass, with fractions kept by the double: 5 ms over 1,000 iterations gives 5,000
  // ns.
  const double parse_ns = std::chrono::duration<double, std::nano>(parsing).count() / n;
  const double validate_ns = std::chrono::duration<double, std::nano>(validating).count() / n;
  state.counters["parse_ns"] = parse_ns;
  state.counters["validate_ns"] = validate_ns;
  // The figure to read: 0.8 means validation took 80% of the parse time, and above 1 it cost more
  // than the parse.
  state.counters["validate_per_parse"] = validate_ns / parse_ns;
}
// The time column of this benchmark covers both steps and the clock readings, so the result is in
// the counters.
BENCHMARK(BM_ValidateOverParse);

}  // namespace

BENCHMARK_MAIN();
