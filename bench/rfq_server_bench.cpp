// "ping" through the RFQ tool server (its gate, the JSON parse and the reply envelope) beside a
// handler on the same loopback layer that answers 200 at once, each over one kept-alive connection:
// the figure that matters is the ratio of the two round trips (the goal is at most 1.5).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/pool.hpp"
#include "mcp/rfq/server.hpp"
#include "loopback_rpc.hpp"
#include "platform/http/server.hpp"
#include "util/json/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace orchestration = agent::rfq::orchestration;

// Aborting stops the benchmarks still to come too, so half of the comparison is never printed
// after a failed setup.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rfq server benchmark: %s\n", what);
  std::abort();
}

// Base for the offer's times: expiry is one day later (86,400,000 ms) and the window ends five
// minutes later (300,000 ms). The pool and the job's deadline run on the steady clock instead.
constexpr std::int64_t kNow = 1767224400000;

// A market that is never read: "ping" reads nothing.
class IdleMarket final : public orchestration::Market {
 public:
  // Answers with an error at once, so an unexpected read would end rather than wait.
  boost::asio::awaitable<std::expected<orchestration::Frame, orchestration::Error>> read(
      const orchestration::Pricing&) override {
    co_return std::unexpected(orchestration::Error(orchestration::Code::unavailable));
  }
};

using bench_loopback::Connection;
using bench_loopback::Runtime;

// Builds the offer as JSON and decodes it, so it goes through the same reading as a real one. The
// computed part must agree with the contract: size 2 times payout_usd 100 gives max_payout_usd
// 200, and the breakpoints are 0 and the two strikes.
std::shared_ptr<orchestration::Pricing> pricing() {
  const std::string text =
      R"({"rfq_id":"rfq_1","contract":{"structure":{"version":"structure/v1","expiry":)" +
      std::to_string(kNow + 86400000) +
      R"(,"size":"2","assets":[{"asset":"BTCUSDT","source":"binance-usdm-perp",)"
      R"("settlement":"usdm_perp_1m_candle_close_ending_at_T"}],"payoff":{"sum":[)"
      R"({"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"}]}},)"
      R"("computed":{"max_payout_usd":"200","bound_kind":"exact",)"
      R"("breakpoints":[{"asset":"BTCUSDT","prices":["0","95000","105000"]}]}},"side":"buy","window_ends_at":)" +
      std::to_string(kNow + 300000) + "}";
  auto offer = util::json::decode_text<exchange::custom::Offer>(text);
  if (!offer) fail("the offer");
  // The 3 and the offer's "rfq_1" appear again in the JobSpec and the Inputs of
  // PingThroughTheGate; change them together.
  auto scope = orchestration::Scope::create(*offer, 3, 7, "token-1");
  if (!scope) fail("the scope");
  return std::make_shared<orchestration::Pricing>(
      orchestration::Pricing{*scope, *offer, {}, std::make_shared<IdleMarket>(), std::nullopt, nullptr, nullptr});
}

// Each step feeds the next: the engine certifies the pool, the pool grants the lease, and the
// lease's context starts the server. Locals are destroyed in reverse, so the connection goes
// before the server, the server before the lease, and the runtime last.
void PingThroughTheGate(benchmark::State& state) {
  Runtime runtime;
  auto found = runtime.await(agent::rfq::calculation::Runtime::discover());
  if (!found) fail("no verified Python runtime here");
  auto engine = std::make_shared<const agent::rfq::calculation::Engine>(std::move(*found));
  using agent::rfq::Pool;
  // One clock serves the certification, the pool and the job's deadline, so their times can be
  // compared.
  auto& clock = util::async::Clock::steady();
  auto certification = std::make_shared<Pool::Certification>(
      [](const agent::rfq::calculation::Engine& e) { return e.is_valid(); }, clock);
  // The coroutine reads engine through the lambda's closure, not from its own frame, so the
  // closure has to outlive each call.
  auto pool = Pool::create(clock, Pool::Readiness{certification, [engine]() -> boost::asio::awaitable<Pool::Certification::Outcome> {
                                                    co_return engine;
                                                  }});
  // The order matters: || calls resume only after the preparation has succeeded.
  if (!runtime.await(pool->prepare_calculation()) || !pool->resume_after_reconciliation(true)) fail("the pool");
  auto priced = pricing();
  // The deadline of 600 s has to outlast the whole timed loop.
  auto lease = pool->try_start(runtime.context.get_executor(), agent::detection::CliKind::codex,
                               agent::rfq::JobSpec{"rfq_1", clock.now() + 600s, 3});
  if (!lease) fail("the job");
  agent::rfq::calculation::Inputs inputs{"rfq_1", 3, priced->offer.contract, {}, {}};
  auto server = runtime.await(mcp::rfq::Server::start_pricing(priced, lease->context(), engine, inputs));
  if (!server) fail("the tool server");
  const auto& session = *(*server)->session();
  Connection connection(static_cast<std::uint16_t>(std::stoul(session.expected_host.substr(10))));
  // Built once, so the loop times the round trip and not the making of the request.
  const auto bytes = bench_loopback::post(session.expected_host, session.token, "ping");
  for (auto _ : state) {
    // A refusal may skip the work being measured, so one is enough to end the run.
    if (connection.round_trip(bytes).first != 200) fail("ping was refused");
  }
}

void PlainHandler(benchmark::State& state) {
  Runtime runtime;
  auto listener = platform::http::LoopbackServer::bind(runtime.context.get_executor());
  if (!listener) fail("bind");
  std::vector<platform::http::Route> routes;
  // The request is taken by value, which keeps it in the coroutine's frame, and nothing is
  // captured, so no closure has to be kept alive.
  routes.push_back({"/mcp", "POST", [](platform::http::ServerRequest) -> boost::asio::awaitable<platform::http::ServerResponse> {
                      co_return platform::http::ServerResponse{200, "application/json", "{}"};
                    }});
  (*listener)->serve(std::move(routes));
  const auto host = "127.0.0.1:" + std::to_string((*listener)->port());
  Connection connection((*listener)->port());
  // The handler ignores the token; 64 letters fill its place so that both benchmarks send the same
  // kind of request.
  const auto bytes = bench_loopback::post(host, std::string(64, 'a'), "ping");
  for (auto _ : state) {
    if (connection.round_trip(bytes).first != 200) fail("the plain handler was refused");
  }
}

// Both report in microseconds, so the two times can be divided as they stand.
BENCHMARK(PingThroughTheGate)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainHandler)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
