#pragma once

#include <memory>

#include "agent/agent_control.hpp"
#include "lane_b/make/shutdown/shutdown_coordinator.hpp"

namespace lane_b::make::shutdown {

// The application's shutdown operations: through the agent control and the Make lane attached to
// it. With no lane attached there are no quotes to withdraw, so withdrawing, recording the
// override and waiting for idle succeed and no expiry is known.
class AgentShutdown final : public ShutdownOps {
 public:
  explicit AgentShutdown(std::shared_ptr<agent::AgentControl> control)
      : control_(std::move(control)) {}

  void latch() override;
  boost::asio::awaitable<util::Status> withdraw() override;
  util::Status persist_override() override;
  std::optional<std::string> last_expiry() override;
  boost::asio::awaitable<util::Status> wait_idle() override;

 private:
  std::shared_ptr<agent::AgentControl> control_;
};

}  // namespace lane_b::make::shutdown
