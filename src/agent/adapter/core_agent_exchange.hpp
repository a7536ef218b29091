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
inline constexpr std::string_view kRunInvalidated =
    "Run invalidated: agent stopped, selection changed or signed out";
inline constexpr std::string_view kWithdrawnByYou =
    "Asset withdrawn by you; Re-enable or Apply a plan first";

class CoreAgentExchange final : public AgentExchange {
 public:
  CoreAgentExchange(std::weak_ptr<core::LockedCore> core, std::shared_ptr<AgentControl> control);

  // The core's exchange snapshot, taken under the core lock, while the application is signed in,
  // not stopped and has no credential cleanup pending; otherwise "Agent is paused or signed out".
  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override;
  // Sends the proposal while its run is still wanted: waits for the core lock (or the scope's
  // revocation, "Agent run has ended"), then, wrapped in the scope, checks that the run's settings
  // generation is current, the agent enabled and unpaused and the application signed in, running
  // and clean; refuses assets the user withdrew; checks the proposal as a preview against the hard
  // limits and the current market and merges it with the preview's effective rows. Only then,
  // with the core lock released, it sends one partial sheet update per changed asset in order,
  // recording each accepted one with the agent control; the first refusal ends the call and the
  // updates sent before it stay sent.
  boost::asio::awaitable<util::Result<SubmitResult>> submit(
      proposal::Proposal proposal, const run_scope::RunScope& scope) override;

 private:
  std::weak_ptr<core::LockedCore> core_;
  std::shared_ptr<AgentControl> control_;  // its settings and history serve `submit`
};

}  // namespace agent::adapter
