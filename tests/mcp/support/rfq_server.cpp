/*
 * Provides the parts of a pricing job's tool server and the means to question it. Tests normally
 * open a pool on an Io, build a `priced` RFQ and pass both to `start`, which takes a lease from
 * the pool and starts the server in that job's context. `rpc` and `tool_call` write request
 * bodies, and `tool_result` reads the replies. FakeAgents instead steers fake agent programs
 * through environment variables and reads back the turns they logged, from which `tool_texts`
 * picks one tool's results.
 */
#include "mcp/support/rfq_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "agent/rfq/orchestration/pricing.hpp"
#include "util/support/coroutines.hpp"

namespace mcp_test {

// The work guard keeps `run` from returning while nothing is queued, so the threads are still
// there when the first task arrives.
Io::Io() : guard_(context_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

Io::~Io() {
  // Stopping drops handlers that have not run yet, so the joins don't wait for unfinished tasks.
  // The context is still alive at that point, since members are destroyed only after this body.
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<const agent::rfq::calculation::Engine> local_engine() {
  // Built once per process and then shared. A failed discovery is remembered too, so later calls
  // return null without trying again.
  static const auto engine = []() -> std::shared_ptr<const agent::rfq::calculation::Engine> {
    auto runtime = util_test::run(agent::rfq::calculation::Runtime::discover());
    if (!runtime) return nullptr;
    return std::make_shared<const agent::rfq::calculation::Engine>(std::move(*runtime));
  }();
  return engine;
}

std::shared_ptr<agent::rfq::Pool> open_pool(Io& io, util::async::Clock& clock) {
  using agent::rfq::Pool;
  auto certification = std::make_shared<Pool::Certification>(
      [](const agent::rfq::calculation::Engine& engine) { return engine.is_valid(); }, clock);
  auto pool = Pool::create(clock, Pool::Readiness{certification, []() -> boost::asio::awaitable<Pool::Certification::Outcome> {
                                                    co_return local_engine();
                                                  }});
  // The pool can take jobs only after its calculation is prepared and it has been resumed, in that
  // order. If either fails the caller gets null.
  const auto prepared = io.await(pool->prepare_calculation());
  if (!prepared || !pool->resume_after_reconciliation(true)) return nullptr;
  return pool;
}

Priced priced(bool policy_updates, const std::string& rfq_id) {
  Priced out;
  // Candles last one minute and are named by their end: the one ending at `kNow` starts at `kNow`
  // - 60000. The spot candle shares its minute with a perp candle, so the two differ only in
  // source and close.
  auto frame = rfq_test::frame();
  const auto candle = [](std::string source, std::int64_t end, std::string close) {
    return exchange::custom::Candle{std::move(source), "BTCUSDT", end - 60000, end, std::move(close)};
  };
  frame.candles = {candle("binance-usdm-perp", rfq_test::kNow - 60000, "99900"),
                   candle("binance-spot", rfq_test::kNow - 60000, "99800"),
                   candle("binance-usdm-perp", rfq_test::kNow - 120000, "99700"),
                   candle("binance-usdm-perp", rfq_test::kNow, "100000")};
  out.market = std::make_shared<rfq_test::FakeMarket>(frame);
  rfq_test::OfferShape shape;
  shape.rfq_id = rfq_id;
  out.pricing = rfq_test::pricing(out.market, rfq_test::offer(shape));
  out.pricing->quote_sink = out.sink;
  // Without policy updates `updates` stays null, and the pricing's own handle is left untouched.
  if (policy_updates) {
    out.updates = std::make_shared<rfq_test::FakePolicyUpdates>();
    out.pricing->policy_updates = out.updates;
  }
  return out;
}

std::uint16_t Running::port() const {
  const auto& url = server->url();
  // The last colon is the one before the port; the number ends at the first non-digit, so a path
  // after it does no harm.
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
}

Running start(Io& io, agent::rfq::Pool& pool, const Priced& priced,
              std::chrono::milliseconds window) {
  Running out;
  const auto& scope = priced.pricing->scope;
  // The job's deadline is `window` from now on the steady clock.
  auto lease = pool.try_start(io.strand(), agent::detection::CliKind::codex,
                              agent::rfq::JobSpec{scope.rfq_id(),
                                                  util::async::Clock::steady().now() + window,
                                                  scope.revision()});
  // A refused job returns both members null, and a server that fails to start leaves only the
  // lease. Callers must check `server` before asking for the port or token.
  if (!lease) return out;
  // The lease is stored before the server starts, since the server works in its context. In
  // Running it is declared first, so the server is destroyed before it.
  out.lease = std::make_unique<agent::rfq::Lease>(std::move(*lease));
  auto inputs = priced.pricing->inputs(*priced.market->answer);
  auto server = io.await(mcp::rfq::Server::start_pricing(priced.pricing, out.lease->context(),
                                                         local_engine(), std::move(inputs)));
  if (server) out.server = std::move(*server);
  return out;
}

std::string policy_text(std::int64_t price_max_age_ms, std::int64_t model_max_age_ms) {
  // The two vol points, 900000 ms (15 minutes) and 2592000000 ms (30 days), are also the ends of
  // the coverage, so each horizon covered lies between them.
  return R"({"version":"policy/v1","model":"lognormal-marginals/v1","assets":[{"context":)"
         R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
         R"("vol":[{"horizonMs":900000,"sigma":"0.5"},{"horizonMs":2592000000,"sigma":"0.5"}]}],)"
         R"("correlations":[],"rules":[{"blockKind":"call_spread","netEdge":"0.02"}],)"
         R"("coverage":{"minHorizonMs":900000,"maxHorizonMs":2592000000,"maxSize":"10","maxPayoutUsd":"100000"},)"
         R"("priceMaxAgeMs":)" + std::to_string(price_max_age_ms) +
         R"(,"modelMaxAgeMs":)" + std::to_string(model_max_age_ms) +
         R"(,"quoteValidityMs":15000,"maxMoveBps":null})";
}

std::string rpc(const nlohmann::json& id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json body{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the member out instead of sending "params": null.
  if (!params.is_null()) body["params"] = params;
  return body.dump();
}

std::string tool_call(const std::string& name, const nlohmann::json& arguments, int id) {
  return rpc(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}

std::pair<bool, std::string> tool_result(const Reply& reply) {
  const auto value = nlohmann::json::parse(reply.body, nullptr, false);
  // The HTTP status is not looked at: a reply without a result counts as an error, with its body
  // as the text. A result of the wrong shape throws.
  if (value.is_discarded() || !value.contains("result")) return {true, "no result: " + reply.body};
  const auto& result = value["result"];
  return {result.at("isError").get<bool>(), result.at("content").at(0).at("text").get<std::string>()};
}

// The variables belong to the whole process, so two of these alive at once would overwrite each
// other's settings.
FakeAgents::FakeAgents() {
  // mkdtemp writes the chosen name over the X's, so the patterns must be writable arrays.
  char log_pattern[] = "/tmp/veltrano-mcp-log-XXXXXX";
  char home_pattern[] = "/tmp/veltrano-mcp-codex-XXXXXX";
  log_ = ::mkdtemp(log_pattern);
  codex_home_ = ::mkdtemp(home_pattern);
  std::ofstream(codex_home_ / "models_cache.json")
      << R"({"models":[{"slug":"gpt-6.2-sol","priority":1},{"slug":"gpt-6.1-sol","priority":2}]})";
  ::setenv("CODEX_HOME", codex_home_.c_str(), 1);
  ::setenv("FAKE_AGENT_LOG", log_.c_str(), 1);
}

FakeAgents::~FakeAgents() {
  // The scenario and policy variables are cleared as well, so they can't leak into a later test.
  for (const char* name : {"CODEX_HOME", "FAKE_AGENT_LOG", "FAKE_AGENT_SCENARIO", "FAKE_AGENT_POLICY"})
    ::unsetenv(name);
  // Removal errors are dropped because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(log_, ignored);
  std::filesystem::remove_all(codex_home_, ignored);
}

void FakeAgents::scenario(const std::string& name) { ::setenv("FAKE_AGENT_SCENARIO", name.c_str(), 1); }

void FakeAgents::drop_model_cache() { std::filesystem::remove(codex_home_ / "models_cache.json"); }

agent::detection::DetectedCli FakeAgents::program(agent::detection::CliKind kind,
                                                  std::optional<std::string> version) const {
  using agent::detection::CliKind;
  const auto name = kind == CliKind::codex ? "codex" : "claude";
  auto cli = agent::detection::DetectedCli::initial(
      kind, std::filesystem::path(VELTRANO_TEST_DIR) / "fakes" / name);
  // The version is simply stated, without running the program.
  cli.version = version ? *version : (kind == CliKind::codex ? "codex-cli 0.164.0" : "2.1.322");
  cli.set_status(agent::detection::AuthStatus::signedIn);
  cli.found = true;
  return cli;
}

// Directory order is unspecified, so the turns come in no particular order.
std::vector<nlohmann::json> FakeAgents::turns() const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : std::filesystem::directory_iterator(log_)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    auto value = nlohmann::json::parse(in, nullptr, false);
    // An entry caught halfway through a rewrite doesn't parse and is skipped; a later call picks
    // it up.
    if (value.is_discarded() || !value.contains("argv")) continue;
    const auto& argv = value["argv"];
    // Only program runs with "exec" or "-p" among their arguments count as turns; entries of other
    // runs are passed over.
    const bool turn = std::find(argv.begin(), argv.end(), "exec") != argv.end() ||
                      std::find(argv.begin(), argv.end(), "-p") != argv.end();
    if (turn) out.push_back(std::move(value));
  }
  return out;
}

bool FakeAgents::wait_for_turn() const {
  // Checks about every 20 ms. The steady clock keeps the limit unaffected by changes to the system
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!turns().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> tool_texts(const nlohmann::json& turn, const std::string& tool) {
  std::vector<std::string> out;
  // A turn that has logged no replies yet gives an empty list.
  for (const auto& reply : turn.value("replies", nlohmann::json::array())) {
    const auto& request = reply["request"];
    if (request.value("method", "") != "tools/call" || request["params"].value("name", "") != tool)
      continue;
    // The body was logged as text, so it needs a parse of its own. One without a result is kept
    // raw, so each matching call still has its place in the list.
    const auto body = nlohmann::json::parse(reply["body"].get<std::string>(), nullptr, false);
    if (body.is_discarded() || !body.contains("result")) {
      out.push_back(reply["body"].get<std::string>());
      continue;
    }
    out.push_back(body["result"]["content"][0]["text"].get<std::string>());
  }
  return out;
}

}  // namespace mcp_test
