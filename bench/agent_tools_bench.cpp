// A Take run's "tools/list" (its stage schema inlined from the structure document on every call)
// against "ping", both through the agent tool server's gate on one kept-alive connection: the
// figure that matters is what the inlining costs beside a bare round trip.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/support/fake_services.hpp"
#include "loopback_rpc.hpp"
#include "mcp/context.hpp"
#include "mcp/server.hpp"
#include "mcp/take/tools.hpp"

namespace {

using bench_loopback::Connection;
using bench_loopback::fail;
using bench_loopback::Runtime;

// The Take run's server and the one connection both benchmarks share.
struct TakeRun {
  Runtime runtime;
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<Connection> connection;
  std::string host;

  TakeRun() {
    auto running = *control->settings.borrow();
    running.enabled = true;
    control->settings.send(running);
    auto started = runtime.await(mcp::Server::start_for_run(
        mcp::kTakeCompile, 1, std::nullopt, control, std::make_shared<agent_test::FakeExchange>(), 0));
    if (!started) fail("the tool server");
    server = std::move(*started);
    const auto port = static_cast<std::uint16_t>(std::stoul(server->url.substr(server->url.rfind(':') + 1)));
    host = "127.0.0.1:" + std::to_string(port);
    connection = std::make_unique<Connection>(port);
  }

  std::string request(const std::string& method) const {
    return bench_loopback::post(host, server->token, method);
  }
};

TakeRun& take_run() {
  static TakeRun run;
  return run;
}

void TakeToolsList(benchmark::State& state) {
  auto& run = take_run();
  const auto bytes = run.request("tools/list");
  std::size_t length = 0;
  for (auto _ : state) {
    const auto [status, size] = run.connection->round_trip(bytes);
    if (status != 200) fail("tools/list was refused");
    length = size;
  }
  state.counters["reply_bytes"] = static_cast<double>(length);
}

void Ping(benchmark::State& state) {
  auto& run = take_run();
  const auto bytes = run.request("ping");
  for (auto _ : state) {
    if (run.connection->round_trip(bytes).first != 200) fail("ping was refused");
  }
}

// The Take tool list alone, without the server.
void TakeSchemas(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mcp::take::schemas());
}

BENCHMARK(TakeSchemas)->Unit(benchmark::kMicrosecond);
BENCHMARK(TakeToolsList)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
