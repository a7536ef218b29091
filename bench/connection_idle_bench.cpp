// What an idle signed-in connection costs: a session connected to the simulated exchange on
// 127.0.0.1 with a device key, ready, with no sheet, that only receives the exchange's heartbeats
// and price ticks (and answers its pings) for 10 s. The figure is the CPU time this process used
// over those 10 s, on every thread (the simulator runs in its own process and is not counted).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "exchange/real/real_exchange.hpp"
#include "exchange/support/sim_exchange.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_IdleConnectionCpu(benchmark::State& state) {
  util::async::Runtime runtime;
  exchange::testing::SimExchange sim{runtime};
  exchange::real::Options options;
  options.http.use_proxy = false;
  auto made = exchange::real::RealExchange::create(runtime, sim.ws_url(), sim.http_url(), options);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::abort();
  }
  auto client = *made;
  auto connected = runtime.block_on(
      [](std::shared_ptr<exchange::real::RealExchange> c, keychain::DeviceKey k) -> asio::awaitable<util::Status> {
        co_return co_await c->connect(k);
      }(client, sim.create_key()));
  const bool ready = connected && exchange::testing::SimExchange::eventually([&] {
    return client->subscribe().borrow()->connection == exchange::ConnectionState::connected;
  });
  if (!ready) {
    std::fprintf(stderr, "the connection did not become ready\n");
    std::abort();
  }
  std::this_thread::sleep_for(2s);  // the reads that follow a new connection are done

  constexpr double kSeconds = 10;
  double used = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    used = process_cpu_seconds() - before;
  }
  state.counters["cpu_s"] = used;
  state.counters["cpu_pct"] = 100 * used / kSeconds;
  const bool still = client->subscribe().borrow()->connection == exchange::ConnectionState::connected;
  runtime.block_on(client->disconnect());
  if (!still) {
    std::fprintf(stderr, "the connection was lost while idle\n");
    std::abort();
  }
}

}  // namespace

BENCHMARK(BM_IdleConnectionCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
