// One Make `snapshot` action over a 500-item store that changes nothing, side by side with writing
// that store as compact JSON. The action folds the facts in (admission, outcomes, expiry), projects
// every open item (matches, mode, request token), builds the view, decorates it and asks whether
// it changed since the last one announced; every item here is open, routed and matched by a
// reviewed subscription, so every pass computes all 500 request tokens. The figure that matters is
// the ratio of the action to the store write (goal: at most 8).

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_control.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lane_b::make;

constexpr std::int64_t kNow = 1'767'199'980'000;  // a whole minute
constexpr int kItems = 500;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "make snapshot benchmark: %s\n", what);
  std::abort();
}

template <typename T>
T read(const std::string& text) {
  auto value = util::json::decode_text<T>(text);
  if (!value) fail(value.error().c_str());
  return *value;
}

const std::string kBtc =
    R"({"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";

// An offer on one BTC digital, its expiry a few hours ahead, its window open.
exchange::custom::Offer offer(const std::string& rfq_id, int minutes) {
  const std::int64_t expiry = kNow + 3'600'000 + minutes * 60'000LL;
  return read<exchange::custom::Offer>(
      R"({"rfq_id":")" + rfq_id + R"(","contract":{"structure":{"version":"structure/v1","expiry":)" +
      std::to_string(expiry) + R"(,"size":"1","assets":[)" + kBtc +
      R"(],"payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above",)"
      R"("strike":"100000","payout_usd":"10"}]}},"computed":{"max_payout_usd":"250",)"
      R"("bound_kind":"exact","breakpoints":[{"asset":"BTCUSDT","prices":["0","100000"]}]}},)"
      R"("side":"buy","window_ends_at":)" +
      std::to_string(expiry - 600'000) + "}");
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/veltrano-make-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    dir = pattern;
    session = std::make_unique<Session>(Session::create(dir / "lane-b-make"));

    facts.account_id = "bench-account";
    facts.flavor = types::Flavor::real;
    facts.server_now = kNow;
    facts.connected = true;
    facts.make_available = true;
    facts.stopped = false;
    exchange::custom::Capabilities capabilities;
    capabilities.available = true;
    capabilities.make_allowed = true;
    facts.capabilities = capabilities;
    facts.take_assets.push_back(
        lane_b::take::TakeAsset{read<exchange::custom::AssetContext>(kBtc), std::string("0.5")});
    for (int i = 0; i < kItems; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "rfq-%03d", i);
      facts.offers.push_back(offer(id, i % 240));
    }

    store::Saved saved;
    saved.settings = read<types::MakeSettings>(
        R"({"mode":"approveRequests","limits":{"maxLiveQuotes":10,"allowedAssets":["BTCUSDT"],)"
        R"("perRfqBps":1000,"aggregateBps":5000,"maxSize":"1","minExpiryMs":900000,)"
        R"("maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512})");
    saved.limits_chosen = true;
    types::SubscriptionView subscription;
    subscription.id = std::string(32, 'a');
    subscription.version = 1;
    subscription.desired_enabled = true;
    subscription.reviewed = read<types::SubscriptionDraft>(
        R"({"description":"BTC digitals","filters":{"assets":["BTCUSDT"],"allowCombinations":false,)"
        R"("blockKinds":["digital"],"minExpiryMs":900000,"maxExpiryMs":86400000,)"
        R"("maxPayoutUsd":"500.000000","rfqsPerSecond":5},"modeOverride":null})");
    saved.subscriptions.emplace(subscription.id, subscription);
    session->shared().bound = Bound{saved, facts.account_id, false, facts.flavor};

    control = agent::AgentControl::create();
    auto made = session->controller(runtime, facts);
    if (!made) fail("no controller");
    controller = *made;

    // The first pass admits the 500 offers and saves them; later passes change nothing.
    if (!snapshot()) fail("first snapshot failed");
    if (session->shared().bound->saved.inbox.size() != kItems) fail("offers not admitted");
    revision = session->shared().bound->saved.revision;
  }
  ~Fixture() {
    controller.reset();
    session.reset();
    fs::remove_all(dir);
  }

  // The action as the command runs it: the frame, the decoration, the change test.
  bool snapshot() {
    auto reply = runtime.block_on(session->execute(
        runtime, types::Request{facts.account_id, types::Snapshot{}}, facts, control));
    if (!reply) return false;
    const types::MakeSnapshot shown = session->decorate(std::move(*reply), *controller);
    benchmark::DoNotOptimize(session->event_changed(shown));
    return true;
  }

  bool unchanged() const { return session->shared().bound->saved.revision == revision; }

  util::async::Runtime runtime{util::async::RuntimeOptions{2, 2}};
  fs::path dir;
  std::unique_ptr<Session> session;
  Facts facts;
  std::shared_ptr<agent::AgentControl> control;
  std::shared_ptr<controller::Controller> controller;
  std::uint64_t revision = 0;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_WriteStoreJson(benchmark::State& state) {
  auto& f = fixture();
  const store::Saved& saved = f.session->shared().bound->saved;
  for (auto _ : state) benchmark::DoNotOptimize(util::json::to_text(saved));
  state.counters["store_bytes"] = static_cast<double>(util::json::to_text(saved).size());
}
BENCHMARK(BM_WriteStoreJson)->Unit(benchmark::kMicrosecond);

void BM_SnapshotAction(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.snapshot()) state.SkipWithError("the snapshot action failed");
  }
  if (!f.unchanged()) state.SkipWithError("the snapshot action changed the store");
}
BENCHMARK(BM_SnapshotAction)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The CPU time of every thread of the process: the action runs on the runtime's threads while
// the benchmark's thread waits, so on a busy machine this is the steadier measure of its work.
std::chrono::nanoseconds process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Both in one loop, interleaved, so that the ratio compares like with like: by the wall clock and
// by the process's CPU time.
void BM_SnapshotOverStoreWrite(benchmark::State& state) {
  auto& f = fixture();
  const store::Saved& saved = f.session->shared().bound->saved;
  using Clock = std::chrono::steady_clock;
  Clock::duration writing{}, acting{};
  std::chrono::nanoseconds writing_cpu{}, acting_cpu{};
  for (auto _ : state) {
    const auto c0 = process_cpu();
    const auto t0 = Clock::now();
    auto text = util::json::to_text(saved);
    const auto t1 = Clock::now();
    const auto c1 = process_cpu();
    const bool ok = f.snapshot();
    const auto t2 = Clock::now();
    const auto c2 = process_cpu();
    benchmark::DoNotOptimize(text);
    if (!ok) state.SkipWithError("the snapshot action failed");
    writing += t1 - t0;
    acting += t2 - t1;
    writing_cpu += c1 - c0;
    acting_cpu += c2 - c1;
  }
  if (!f.unchanged()) state.SkipWithError("the snapshot action changed the store");
  const auto n = static_cast<double>(state.iterations());
  const auto us = [n](auto duration) {
    return std::chrono::duration<double, std::micro>(duration).count() / n;
  };
  state.counters["write_us"] = us(writing);
  state.counters["action_us"] = us(acting);
  state.counters["action_per_write"] = us(acting) / us(writing);
  state.counters["write_cpu_us"] = us(writing_cpu);
  state.counters["action_cpu_us"] = us(acting_cpu);
  state.counters["action_per_write_cpu"] = us(acting_cpu) / us(writing_cpu);
}
BENCHMARK(BM_SnapshotOverStoreWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
