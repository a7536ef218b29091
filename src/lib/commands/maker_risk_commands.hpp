#pragma once

// The commands of the maker's own record and local risk policy: "maker_terminal_view" and
// "maker_pnl_view" (the core's views over the latest exchange snapshot) and
// "recommend_maker_risk" (a proposal from the account's equity and the live sheet, merged with the
// saved policy; nothing is saved).

#include <boost/asio/awaitable.hpp>

#include "core/locked_core.hpp"
#include "lib/commands/dispatcher.hpp"
#include "maker_risk/policy.hpp"

namespace agent {
class AgentControl;
}  // namespace agent

namespace lib::commands {

// The core stays locked for the whole call; the agent workflow only while its saved policy is
// copied.
boost::asio::awaitable<util::Result<maker_risk::Policy>> recommend_maker_risk_with(
    core::LockedCore& shared, agent::AgentControl& agent);

// Registers the handlers of "maker_terminal_view", "maker_pnl_view" and "recommend_maker_risk".
void register_maker_risk_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
