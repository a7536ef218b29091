// The Make lane's once-a-second step on a synced session with publication enabled, 200 requests in
// its inbox and nothing due (no recovery, the capacity answered from its stored reading, the risk
// fresh), against the two snapshot reads of the same store that the step makes itself; the goal is
// a ratio of at most 1.5. The real core is signed in to the simulated exchange on 127.0.0.1 with a
// device key; the session's own clock stands still, so that the stored answers stay within their
// windows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "make_lane.hpp"

void bench::fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

namespace {

using bench::fail;

class FixedServerTime final : public lane_b::make::dependencies::Clock {
 public:
  explicit FixedServerTime(std::int64_t now) : now_(now) {}
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot&) const override { return now_; }

 private:
  std::int64_t now_;
};

// One signed-in, synced and resumed session, made once for both benchmarks.
struct Lane : bench::MakeLane {
  util::async::ManualClock clock;
  lane_b::make::Facts facts;

  Lane() {
    char pattern[] = "/tmp/veltrano-make-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    dir = pattern;
    sign_in(sim.ws_url(), sim.http_url(), &clock);

    for (int i = 0; i < 200; ++i) sim.offer(600);
    const bool ready =
        connected([](const exchange::ExchangeSnapshot& m) { return m.custom->offers.size() == 200; });
    if (!ready) fail("the exchange connection did not become ready with 200 offers");

    auto first = runtime.block_on(session.observe(runtime, core, control));
    if (!first || !*first) fail("the first step failed");
    if ((*first)->inbox.size() != 200) fail("the inbox does not hold 200 requests");
    facts = lane_b::make::runtime::facts(bench::app_snapshot(runtime, core)).value();
    resume(facts);
    // The server time the step records stands still too: the risk it keeps never reaches the age
    // at which it is read again while the benchmark runs (well under its 60-second life).
    session.shared().clock = std::make_shared<FixedServerTime>(
        session.shared().runtime.server_clock.value().reading);
  }

  // The session reads the lane's clock: it is unbound before the clock goes.
  ~Lane() { close(); }
};

// The two are timed in turns, so that a change of the machine's load weighs on both alike; the
// figures are the mean wall time of each and their ratio.
void BM_ObserveAgainstTwoSnapshotReads(benchmark::State& state) {
  Lane& l = bench::lane<Lane>();
  const lane_b::make::types::Request request{l.facts.account_id, lane_b::make::types::Snapshot{}};
  std::chrono::nanoseconds observing{0}, reading{0};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = l.runtime.block_on(l.session.observe(l.runtime, l.core, l.control));
    if (!reply || !*reply) fail("a step failed");
    benchmark::DoNotOptimize(reply);
    const auto observed = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      auto read = l.runtime.block_on(l.session.execute(l.runtime, request, l.facts, l.control));
      if (!read) fail("a snapshot read failed");
      benchmark::DoNotOptimize(read);
    }
    observing += observed - started;
    reading += std::chrono::steady_clock::now() - observed;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["observe_us"] = static_cast<double>(observing.count()) / n / 1e3;
  state.counters["two_reads_us"] = static_cast<double>(reading.count()) / n / 1e3;
  state.counters["ratio"] = static_cast<double>(observing.count()) / static_cast<double>(reading.count());
}
BENCHMARK(BM_ObserveAgainstTwoSnapshotReads)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
