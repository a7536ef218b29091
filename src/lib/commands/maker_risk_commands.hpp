#pragma once

// The commands of the maker's own record and local risk policy: "maker_terminal_view" and
// "maker_pnl_view" (the core's views over the latest exchange snapshot), "recommend_maker_risk" (a
// proposal from the account's equity and the live sheet, merged with the saved policy; nothing is
// saved), "save_maker_risk" (a reviewed policy saved into the agent workflow) and
// "resume_maker_risk" (the exchange connection asked to recheck its risk pauses). The core's lock
// comes first, the workflow's second and only around one workflow call.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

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

// Saves the policy at the workflow revision the page showed, for the account it showed: the agent
// snapshot afterwards. Once the policy has passed validation the running strategy run is revoked,
// whether the save then succeeds or not; the exchange is not touched.
boost::asio::awaitable<util::Result<nlohmann::json>> save_maker_risk_with(
    core::LockedCore& shared, agent::AgentControl& agent, maker_risk::Policy policy,
    std::uint64_t revision, std::string account_id);

// Asks the exchange connection to recheck the maker risk pauses, holding the core across the
// request, once the account and the workflow revision still match what the user reviewed.
boost::asio::awaitable<util::Status> resume_maker_risk_with(core::LockedCore& shared,
                                                            agent::AgentControl& agent,
                                                            std::string account_id,
                                                            std::uint64_t revision);

// Registers the handlers of the five maker risk and record commands.
void register_maker_risk_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
