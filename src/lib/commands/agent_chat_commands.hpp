#pragma once

// The agent commands of the user's work with the agent: the agent of a chat, messages, plans and
// their application, a run at once, the chats themselves, the hard limits and the reset. Each
// checks the update and the sign-in state on the locked core, then changes the workflow through
// the agent control (its lock held for one workflow call at a time, never across a wait). A
// chat, plan, apply or manual run is only queued here; the scheduler loop runs it.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent/configuration/selection.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "core/locked_core.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}  // namespace agent

namespace lib::commands {

class Dispatcher;

// One edit of the chats.
struct ChatEdit {
  enum class Kind { open, switch_to, rename, close };
  Kind kind = Kind::open;
  std::uint64_t conversation = 0;  // all but `open`
  std::string title;               // `rename`
  bool confirmed = false;          // `close`
};

// The core is locked only to read its snapshot.
boost::asio::awaitable<util::Result<nlohmann::json>> set_agent_chat_selection_with(
    core::LockedCore& shared, agent::AgentControl& control, std::uint64_t conversation,
    agent::configuration::Selection selection);
// Queues a manual run under the standing mandate.
boost::asio::awaitable<util::Status> run_agent_now(core::LockedCore& shared,
                                                   agent::AgentControl& control);
// Opens a replying turn (`preview` false) or a previewing turn and queues its run.
boost::asio::awaitable<util::Result<nlohmann::json>> send_agent_chat_with(
    core::LockedCore& shared, agent::AgentControl& control, std::string text, bool preview);
// Applies the plan previewed in the turn and queues the apply run.
boost::asio::awaitable<util::Result<nlohmann::json>> apply_agent_plan(core::LockedCore& shared,
                                                                      agent::AgentControl& control,
                                                                      std::uint64_t turn_id);
boost::asio::awaitable<util::Result<nlohmann::json>> edit_agent_chat(core::LockedCore& shared,
                                                                     agent::AgentControl& control,
                                                                     ChatEdit edit);
// Saves the limits, then makes the assets they allow the agent's and the exchange's quote assets.
boost::asio::awaitable<util::Result<nlohmann::json>> save_agent_limits_with(
    core::LockedCore& shared, agent::AgentControl& control, agent::workflow::HardLimits limits);
// Puts the workflow back to its reset record and quotes no asset.
boost::asio::awaitable<util::Result<nlohmann::json>> reset_agent_workflow(
    core::LockedCore& shared, agent::AgentControl& control);
// Empties the agent's assets in the published settings.
void reset_agent_state(agent::AgentControl& control);

// Registers the handlers of the eleven commands.
void register_agent_chat_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
