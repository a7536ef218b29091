#pragma once

// The local tool server of one ordinary agent run (a conversation reply or preview, a live or
// apply run, a Take compile, a Make setup): JSON-RPC 2.0 over HTTP POST at "/mcp" on 127.0.0.1, on
// a port the system chooses, admitted only with the run's bearer token and the exact Host, and
// answering only while the run's scope is active. The runner keeps the handle for as long as the
// agent program runs; destroying it revokes the scope (every later request is answered 410 and a
// tool call in progress ends with "Agent run has ended") and closes the port.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run_scope.hpp"
#include "util/result.hpp"

namespace agent {
class RuntimeControl;
}
namespace agent::adapter {
class AgentExchange;
}
namespace platform::http {
class LoopbackServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace platform::http
namespace util::json {
class ParsedText;
}

namespace mcp {

struct Context;

inline constexpr std::size_t kBodyLimit = 65536;

class Server {
 public:
  // Binds the listener, makes the token, starts the run's scope with the controller (Take
  // compile and Make setup runs with `start_take_run`, every other kind with `start_run`, both at
  // `generation`) and starts serving. Errors: "Cannot bind local MCP", "Cannot read MCP port",
  // "Cannot generate MCP token", or the controller's refusal; nothing is left running then.
  static boost::asio::awaitable<util::Result<std::unique_ptr<Server>>> start_for_run(
      std::uint64_t kind, std::uint64_t identifier, std::optional<std::uint64_t> console_run,
      std::shared_ptr<agent::RuntimeControl> controller,
      std::shared_ptr<agent::adapter::AgentExchange> exchange, std::uint64_t generation);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Revokes the scope, then stops the server.
  ~Server();

  agent::run_scope::RunScope scope;
  // Raised by the tools after a successful stage, a recorded preview or a submitted proposal.
  std::shared_ptr<std::atomic<bool>> outcome;
  std::string url;    // "http://127.0.0.1:PORT/mcp"
  std::string token;  // 64 lower-case hexadecimal characters
  std::vector<std::string> tools;

 private:
  Server(agent::run_scope::RunScope scope, std::shared_ptr<std::atomic<bool>> outcome,
         std::string url, std::string token, std::vector<std::string> tools,
         std::unique_ptr<platform::http::LoopbackServer> listener);

  std::unique_ptr<platform::http::LoopbackServer> listener_;
};

// The POST handler of "/mcp": the gate, then the JSON-RPC reply.
boost::asio::awaitable<platform::http::ServerResponse> handle(std::shared_ptr<Context> context,
                                                              platform::http::ServerRequest request);

// One "tools/call": raced against the run's scope, with its console lines. The tool result
// {"content":[{"text","type":"text"}],"isError"}.
boost::asio::awaitable<nlohmann::json> call(std::shared_ptr<Context> context,
                                            std::shared_ptr<const util::json::ParsedText> text,
                                            const nlohmann::json* params);

// The answer of one tool call of the run: a JSON value, or the refusal sentence. `params` is a
// value inside `text`, or null when the request had none.
boost::asio::awaitable<util::Result<nlohmann::json>> call_inner(
    std::shared_ptr<Context> context, std::shared_ptr<const util::json::ParsedText> text,
    const nlohmann::json* params);

// The tool descriptors a "tools/list" of the run answers.
boost::asio::awaitable<nlohmann::json> schemas_for(std::shared_ptr<Context> context);

}  // namespace mcp
