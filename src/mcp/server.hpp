#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run_scope.hpp"
#include "agent/settings.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}

namespace mcp {

// The local tool server of one agent turn. Destroying it revokes the run's scope and stops the
// server.
class Server {
 public:
  virtual ~Server() = default;

  std::string url;    // "http://127.0.0.1:PORT/mcp"
  std::string token;  // 64 lower-case hexadecimal characters
  std::vector<std::string> tools;
  // Set by the server during the run's tool calls, when the turn's work was done.
  std::shared_ptr<std::atomic<bool>> completed = std::make_shared<std::atomic<bool>>(false);
  std::optional<agent::run_scope::RunScope> scope;
};

// The tool-server services the agent turn uses.
class ToolServers {
 public:
  virtual ~ToolServers() = default;

  // Starts the turn's server, registered with the agent controller. Error sentences: "Cannot bind
  // local MCP", "Cannot read MCP port", "Cannot generate MCP token", and the controller's.
  virtual boost::asio::awaitable<util::Result<std::unique_ptr<Server>>> start_for_run(
      const agent::Settings& settings) = 0;
  // The asset symbols a turn may see and quote.
  virtual std::vector<std::string> eligible_assets(const exchange::ExchangeSnapshot& snapshot) = 0;
  // {listed, allowed, blocked_by_your_limits, asset_authority}.
  virtual nlohmann::json asset_visibility(const exchange::ExchangeSnapshot& snapshot,
                                          const std::vector<std::string>& eligible) = 0;
};

}  // namespace mcp
