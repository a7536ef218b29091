/*
 * Forwards each shutdown step to the agent control or to the lane's lifecycle. The lifecycle is
 * fetched again on every call, so each step sees the lane attached at that moment.
 */
#include "lane_b/make/shutdown/agent_shutdown.hpp"

namespace lane_b::make::shutdown {

// Goes to the control itself, so it pauses even with no lane attached.
void AgentShutdown::latch() { control_->pause(); }

boost::asio::awaitable<util::Status> AgentShutdown::withdraw() {
  auto lifecycle = control_->lifecycle().get();
  if (!lifecycle) co_return util::Status{};
  co_return co_await lifecycle->quiesce();
}

util::Status AgentShutdown::persist_override() {
  auto lifecycle = control_->lifecycle().get();
  if (!lifecycle) return {};
  return lifecycle->persist_override();
}

std::optional<std::string> AgentShutdown::last_expiry() {
  return control_->lifecycle().last_expiry();
}

boost::asio::awaitable<util::Status> AgentShutdown::wait_idle() {
  auto lifecycle = control_->lifecycle().get();
  if (!lifecycle) co_return util::Status{};
  co_return co_await lifecycle->wait_idle();
}

}  // namespace lane_b::make::shutdown
