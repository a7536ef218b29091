#pragma once

// One ordinary agent run's tool server, started for the tests over real loopback sockets: the
// agent runtime's stand-in controller (with its workflow) and exchange adapter, a runtime of two
// threads, and helpers that send raw requests, JSON-RPC messages and tool calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/support/fake_services.hpp"
#include "mcp/server.hpp"
#include "mcp/support/rfq_server.hpp"
#include "support/http_peer.hpp"

namespace mcp_test {

// A catalog snapshot listing these symbols (quote currency USDT).
exchange::ExchangeSnapshot listing(const std::vector<std::string>& symbols);

class AgentRun {
 public:
  // A running agent at settings generation 0; nothing is started yet.
  AgentRun();
  ~AgentRun();

  // Starts the tool server of a run of this kind; false (with `failure` set) when it refused.
  bool start(std::uint64_t kind, std::uint64_t identifier = 1,
             std::optional<std::uint64_t> console_run = std::nullopt);
  void stop() { server.reset(); }

  std::uint16_t port() const;
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& token() const { return server->token; }
  std::vector<std::string> admitted() const {
    return {"Host: " + host(), "Authorization: Bearer " + token(), "Content-Type: application/json"};
  }

  // One request on a connection of its own.
  http_peer::Reply send(const std::string& bytes);
  // A JSON-RPC body with the admitted headers.
  http_peer::Reply post(const std::string& body);
  // A tool call's result: (isError, text); (true, "<status> <body>") when no tool result came.
  std::pair<bool, std::string> tool(const std::string& name, const nlohmann::json& arguments);
  // The same with the params given whole (null: no params member).
  std::pair<bool, std::string> tool_params(const nlohmann::json& params);
  // The descriptors a tools/list answers.
  nlohmann::json list();

  // The agent settings change (a new generation), as a pause or an agent change makes.
  void change_settings(bool paused);
  // The console text of the run it writes to.
  std::string console_text();

  Io io;
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();
  std::shared_ptr<agent_test::FakeExchange> exchange = std::make_shared<agent_test::FakeExchange>();
  // The exchange adapter the server is started with, when not the fake one.
  std::shared_ptr<agent::adapter::AgentExchange> adapter;
  std::unique_ptr<mcp::Server> server;
  std::string failure;
  std::optional<std::uint64_t> console;
};

}  // namespace mcp_test
