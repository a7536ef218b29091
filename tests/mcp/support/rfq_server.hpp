#pragma once

// What the RFQ tool-server tests share: a runtime thread, a blocking HTTP/1.1 client over real
// loopback sockets, and one priced RFQ with an admitted job in a pool whose engine runs on this
// machine's Python runtime, its tool server started.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/pool.hpp"
#include "mcp/rfq/server.hpp"
#include "rfq/support/fakes.hpp"
#include "rfq/support/pricing_fixture.hpp"
#include "support/http_peer.hpp"

namespace mcp_test {

using http_peer::Client;
using http_peer::post;
using http_peer::Reply;

// An io_context run by two threads of its own until the value goes.
class Io {
 public:
  Io();
  ~Io();
  boost::asio::io_context& context() { return context_; }
  // A new strand of the context, for what starts outside a task (a job's deadline watch).
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(context_); }

  // Runs a task there and waits for its value. The task runs on a strand of its own, as the
  // application's runtime starts every task: its parallel groups (a process's two streams and its
  // exit, say) then run their branches one at a time, as their cancellation requires, though two
  // threads serve the context.
  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task), boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// This machine's verified Python runtime as an engine, or null.
std::shared_ptr<const agent::rfq::calculation::Engine> local_engine();

// A pool whose readiness hands out `local_engine`, resumed.
std::shared_ptr<agent::rfq::Pool> open_pool(Io& io,
                                            util::async::Clock& clock = util::async::Clock::steady());

// The pricing of rfq_test::offer with the fixture's frame plus three candles, a quote sink, and
// (when asked) a policy-update handle.
struct Priced {
  std::shared_ptr<rfq_test::FakeMarket> market;
  std::shared_ptr<rfq_test::FakeQuoteSink> sink = std::make_shared<rfq_test::FakeQuoteSink>();
  std::shared_ptr<rfq_test::FakePolicyUpdates> updates;
  std::shared_ptr<agent::rfq::orchestration::Pricing> pricing;
};
Priced priced(bool policy_updates = false, const std::string& rfq_id = "rfq_1");

// One job of `pool` for the pricing, and its running tool server.
struct Running {
  std::unique_ptr<agent::rfq::Lease> lease;
  std::unique_ptr<mcp::rfq::Server> server;

  std::uint16_t port() const;
  const std::string& token() const { return server->session()->token; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Headers of a request the gate admits.
  std::vector<std::string> admitted() const {
    return {"Host: " + host(), "Authorization: Bearer " + token(), "Content-Type: application/json"};
  }
};
Running start(Io& io, agent::rfq::Pool& pool, const Priced& priced,
              std::chrono::milliseconds window = std::chrono::seconds(60));

// A reviewed "policy/v1" document that prices the fixture's call spread; `price_max_age_ms` and
// `model_max_age_ms` as given.
std::string policy_text(std::int64_t price_max_age_ms = 2000, std::int64_t model_max_age_ms = 3600000);

// A JSON-RPC request body.
std::string rpc(const nlohmann::json& id, const std::string& method,
                const nlohmann::json& params = nullptr);
// A tools/call body.
std::string tool_call(const std::string& name, const nlohmann::json& arguments, int id = 1);

// The tool result of an answer: (isError, text).
std::pair<bool, std::string> tool_result(const Reply& reply);

// The fake agent programs (tests/fakes) and what they logged: a model cache for Codex, the log
// folder, and the scenario, set in this process's environment, which the programs inherit.
class FakeAgents {
 public:
  FakeAgents();
  ~FakeAgents();
  void scenario(const std::string& name);
  void drop_model_cache();
  // A found, signed-in program of the certified version (or `version`).
  agent::detection::DetectedCli program(agent::detection::CliKind kind,
                                        std::optional<std::string> version = std::nullopt) const;
  // Every turn a program logged (its entry is rewritten as replies arrive).
  std::vector<nlohmann::json> turns() const;
  // Waits until a turn has logged itself (at most 20 s).
  bool wait_for_turn() const;

 private:
  std::filesystem::path log_;
  std::filesystem::path codex_home_;
};

// The replies a turn logged for one tool, in order: (status, tool result text or body).
std::vector<std::string> tool_texts(const nlohmann::json& turn, const std::string& tool);

}  // namespace mcp_test
