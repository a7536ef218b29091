#pragma once

// The shared state of one agent run's tool server, built once when the server starts and given to
// every request: the run kind with its identifier, the console run it writes to, the bearer token,
// the exact Host the requests must name, the run's scope (which carries the settings generation the
// run was started under), the controller, the exchange access, the write lock over the accepted
// flag and the outcome flag the runner reads after the run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/run_scope.hpp"
#include "util/async/async_mutex.hpp"

namespace agent {
class RuntimeControl;
}
namespace agent::adapter {
class AgentExchange;
}

namespace mcp {

// Run kind codes; any code above 2 is a sheet run like live, preview and apply.
inline constexpr std::uint64_t kConversation = 0;
inline constexpr std::uint64_t kTakeCompile = 1;
inline constexpr std::uint64_t kMakeSetup = 2;
inline constexpr std::uint64_t kLive = 3;
inline constexpr std::uint64_t kPreview = 4;
inline constexpr std::uint64_t kApply = 5;

inline bool is_sheet_kind(std::uint64_t kind) { return kind != kTakeCompile && kind != kMakeSetup; }

struct Context {
  Context(std::uint64_t kind, std::uint64_t identifier, std::optional<std::uint64_t> console_run,
          std::string token, std::string host, agent::run_scope::RunScope scope,
          std::shared_ptr<agent::RuntimeControl> controller,
          std::shared_ptr<agent::adapter::AgentExchange> exchange,
          std::shared_ptr<std::atomic<bool>> outcome)
      : console_run(console_run),
        kind(kind),
        identifier(identifier),
        token(std::move(token)),
        host(std::move(host)),
        scope(std::move(scope)),
        controller(std::move(controller)),
        exchange(std::move(exchange)),
        outcome(std::move(outcome)) {}

  const std::optional<std::uint64_t> console_run;
  const std::uint64_t kind;
  const std::uint64_t identifier;
  const std::string token;  // 64 lower-case hexadecimal characters
  const std::string host;   // "127.0.0.1:PORT"
  const agent::run_scope::RunScope scope;
  const std::shared_ptr<agent::RuntimeControl> controller;
  const std::shared_ptr<agent::adapter::AgentExchange> exchange;
  // Serialises the two sheet write tools of the run; `accepted` is read and written under it.
  util::async::AsyncMutex write_lock;
  bool accepted = false;
  const std::shared_ptr<std::atomic<bool>> outcome;
};

}  // namespace mcp
