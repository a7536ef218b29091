#pragma once

// The agent exchange adapter over the application's core, made once by the set-up step and held
// by the agent runner. It keeps only a non-owning reference to the core, so it never keeps the
// application alive: once the core is gone every call answers "App is closing".

#include <memory>
#include <string_view>

#include "agent/adapter/agent_exchange.hpp"

namespace core {
struct LockedCore;
}
namespace agent {
class AgentControl;
}

namespace agent::adapter {

inline constexpr std::string_view kAppClosing = "App is closing";
inline constexpr std::string_view kPausedOrSignedOut = "Agent is paused or signed out";

// What `submit` answers in this build: a proposal is sent only after the workflow's checks
// against the user's withdrawals, hard limits and the current market, which are not here yet.
inline constexpr std::string_view kSubmitUnavailable =
    "Sending sheet proposals is not available in this build. Nothing was sent to the exchange.";

class CoreAgentExchange final : public AgentExchange {
 public:
  CoreAgentExchange(std::weak_ptr<core::LockedCore> core, std::shared_ptr<AgentControl> control);

  // The core's exchange snapshot, taken under the core lock, while the application is signed in,
  // not stopped and has no credential cleanup pending; otherwise "Agent is paused or signed out".
  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override;
  // Refuses every proposal with `kSubmitUnavailable`; touches neither the core nor the exchange.
  boost::asio::awaitable<util::Result<SubmitResult>> submit(
      proposal::Proposal proposal, const run_scope::RunScope& scope) override;

 private:
  std::weak_ptr<core::LockedCore> core_;
  std::shared_ptr<AgentControl> control_;  // its settings and history serve `submit`
};

}  // namespace agent::adapter
