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

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/real/real_exchange.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using lane_b::make::Session;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

core::AppSnapshot app_snapshot(util::async::Runtime& runtime, const std::shared_ptr<core::LockedCore>& core) {
  return runtime.block_on([](std::shared_ptr<core::LockedCore> c) -> asio::awaitable<core::AppSnapshot> {
    auto guard = co_await c->mutex.lock();
    co_return c->core->snapshot();
  }(core));
}

class FixedServerTime final : public lane_b::make::dependencies::Clock {
 public:
  explicit FixedServerTime(std::int64_t now) : now_(now) {}
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot&) const override { return now_; }

 private:
  std::int64_t now_;
};

// One signed-in, synced and resumed session, made once for both benchmarks.
struct Lane {
  lane_b_test::MakeExchange sim;
  util::async::Runtime& runtime = sim.runtime;
  util::async::ManualClock clock;
  std::filesystem::path dir;
  keychain::DeviceKey key = sim.create_key();
  std::shared_ptr<exchange::real::RealExchange> client;
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  Session session = Session::create("/nonexistent");
  lane_b::make::Facts facts;

  Lane() {
    char pattern[] = "/tmp/veltrano-make-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    dir = pattern;
    exchange::real::Options options;
    options.http.use_proxy = false;
    client = exchange::real::RealExchange::create(runtime, sim.ws_url(), sim.http_url(), options).value();
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(),
        std::make_unique<core_test::MemoryKeyStore>(std::make_shared<core_test::KeyStoreState>()),
        std::make_unique<core_test::MemorySignOutIntent>(std::make_shared<core_test::MarkerState>()), client,
        "Bench laptop");
    if (!made->begin_sign_in()) fail("sign-in refused");
    if (auto done = runtime.block_on(made->finish_sign_in(key.duplicate())); !done) fail(done.error());
    core = std::make_shared<core::LockedCore>(std::move(made));
    session = Session::with_gateway(dir / "lane-b-make", sim.http_url(), runtime.executor()).value();
    session.with_monotonic_clock(clock);
    session.attach_agent(*control);
    session.bind_credential(runtime, key, core->core->take_invalidation(), client,
                            lane_b::make::types::Flavor::real);

    for (int i = 0; i < 200; ++i) sim.offer(600);
    const bool ready = lane_b_test::eventually([&] {
      const auto m = *client->subscribe().borrow();
      return m.connection == exchange::ConnectionState::connected && m.catalog_generation != 0 &&
             m.positions_generation == m.catalog_generation && !m.custom->reconciliation_pending &&
             m.custom->offers.size() == 200;
    });
    if (!ready) fail("the exchange connection did not become ready with 200 offers");

    auto first = runtime.block_on(session.observe(runtime, core, control));
    if (!first || !*first) fail("the first step failed");
    if ((*first)->inbox.size() != 200) fail("the inbox does not hold 200 requests");
    facts = lane_b::make::runtime::facts(app_snapshot(runtime, core)).value();
    auto controller = session.controller(runtime, facts).value();
    const auto m = *client->subscribe().borrow();
    const lane_b::make::lifecycle::Binding binding{facts.account_id, *key.key_id, m.catalog_generation,
                                                   session.shared().bound->saved.configuration_revision};
    if (!controller->gate().resume(binding, 0)) fail("Resume was refused");
    // The server time the step records stands still too: the risk it keeps never reaches the age
    // at which it is read again while the benchmark runs (well under its 60-second life).
    session.shared().clock = std::make_shared<FixedServerTime>(
        session.shared().runtime.server_clock.value().reading);
  }

  ~Lane() {
    session.clear_credential();
    runtime.block_on(client->disconnect());
    std::filesystem::remove_all(dir);
  }
};

Lane& lane() {
  static Lane made;
  return made;
}

// The two are timed in turns, so that a change of the machine's load weighs on both alike; the
// figures are the mean wall time of each and their ratio.
void BM_ObserveAgainstTwoSnapshotReads(benchmark::State& state) {
  Lane& l = lane();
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
