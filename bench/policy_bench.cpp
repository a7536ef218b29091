// Pricing one routed RFQ offer with a compiled pricing policy, side by side with decoding that
// offer's frame (the goal: pricing at most five times the decode), and compiling a policy text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "offer_frame.hpp"
#include "util/json/json.hpp"

namespace {

// Two assets with four grid points each, one correlation, all seven block rules.
constexpr std::string_view kPolicy =
    R"({"version":"policy/v1","model":"lognormal-marginals/v1","assets":[)"
    R"({"context":{"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
    R"("vol":[{"horizonMs":900000,"sigma":"0.55"},{"horizonMs":86400000,"sigma":"0.5"},)"
    R"({"horizonMs":604800000,"sigma":"0.48"},{"horizonMs":2592000000,"sigma":"0.47"}]},)"
    R"({"context":{"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"},)"
    R"("vol":[{"horizonMs":900000,"sigma":"0.7"},{"horizonMs":86400000,"sigma":"0.72"},)"
    R"({"horizonMs":604800000,"sigma":"0.75"},{"horizonMs":2592000000,"sigma":"0.8"}]}],)"
    R"("correlations":[{"left":"BTCUSDT","right":"ETHUSDT","rho":"0.6"}],"rules":[)"
    R"({"blockKind":"digital","netEdge":"0.01"},{"blockKind":"call_spread","netEdge":"0.02"},)"
    R"({"blockKind":"put_spread","netEdge":"0.02"},{"blockKind":"butterfly","netEdge":"0.03"},)"
    R"({"blockKind":"condor","netEdge":"0.03"},{"blockKind":"iron_condor","netEdge":"0.03"},)"
    R"({"blockKind":"capped_linear","netEdge":"0.005"}],)"
    R"("coverage":{"minHorizonMs":900000,"maxHorizonMs":2592000000,"maxSize":"10","maxPayoutUsd":"100000"},)"
    R"("priceMaxAgeMs":2000,"modelMaxAgeMs":3600000,"quoteValidityMs":15000,"maxMoveBps":"50"})";

// Ends the whole process, so a broken setup leaves no timing that could be taken for a real one.
// Being [[noreturn]], it lets callers dereference a result straight after testing it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy benchmark: %s\n", what);
  std::abort();
}

// Fixed market state that has to fit both kPolicy and the offer. The asset, source and settlement
// texts repeat theirs exactly. The prices are stamped 500 ms before now, under priceMaxAgeMs
// (2,000), and policy_as_of lies 402,000 ms before now, under modelMaxAgeMs (3,600,000). The offer
// expires 1,198,000 ms after now, inside the policy's horizon of 900,000 to 2,592,000,000 ms. Move
// one of these times and the others must follow.
agent::rfq::policy::evaluate::Input input() {
  using exchange::custom::AssetContext;
  agent::rfq::policy::evaluate::Input in;
  in.prices = {
      {AssetContext{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"},
       "0.1", "100000.5", 1767224401500, false},
      {AssetContext{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"}, "0.01",
       "3500.25", 1767224401500, false}};
  in.now = 1767224402000;
  in.policy_as_of = 1767224000000;
  in.policy_version = 3;
  // The horizon bounds repeat the policy's own coverage, and "20" is above both the policy's
  // maxSize of 10 and the offer's size of 2.5.
  in.limits = {{"BTCUSDT", "ETHUSDT"}, "20", 900000, 2592000000ULL};
  in.publishing = true;
  return in;
}

void BM_DecodeOfferFrame(benchmark::State& state) {
  // One decode before timing proves that the loop measures a full decode and not an early failure.
  if (!exchange::protocol::wire::decode_ws(bench::kOfferFrame)) fail("the frame does not decode");
  for (auto _ : state) benchmark::DoNotOptimize(exchange::protocol::wire::decode_ws(bench::kOfferFrame));
}

void BM_PriceOffer(benchmark::State& state) {
  const auto policy = agent::rfq::policy::parse(kPolicy);
  if (!policy) fail("the policy does not compile");
  // Takes only the object under "payload", since the frame's outer fields are not part of the
  // offer. This happens once, outside the loop, so reading the offer adds nothing to the pricing
  // time.
  const auto offer = util::json::decode<exchange::custom::Offer>(
      nlohmann::json::parse(bench::kOfferFrame).at("payload"));
  if (!offer) fail("the offer does not read");
  const auto in = input();
  // A trial run with the very arguments the loop uses. As in.now never advances, the prices do not
  // age during a long run, and what is priced here stays the case being timed.
  if (!policy->evaluate(*offer, in)) fail("the offer is not priced");
  for (auto _ : state) benchmark::DoNotOptimize(policy->evaluate(*offer, in));
}

// Starts from the text on each pass, so the figure includes reading the JSON as well as building
// the policy.
void BM_CompilePolicy(benchmark::State& state) {
  if (!agent::rfq::policy::parse(kPolicy)) fail("the policy does not compile");
  for (auto _ : state) benchmark::DoNotOptimize(agent::rfq::policy::parse(kPolicy));
}

BENCHMARK(BM_DecodeOfferFrame);
BENCHMARK(BM_PriceOffer);
BENCHMARK(BM_CompilePolicy);

}  // namespace

BENCHMARK_MAIN();
