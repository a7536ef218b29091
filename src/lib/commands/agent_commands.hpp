#pragma once

// The agent area's commands that read the agent state, edit the saved agent configuration and the
// additional accounts, and set the agent programs up: detection, the browser and terminal
// sign-ins, the readiness check, connecting and cancelling. Each command is a thin entry over the
// function of the same name (with `_with` where it takes shared objects) below; none emits an
// event. Setup operations exclude one another through the control's one setup permit, taken
// without waiting: a second one is refused, never queued.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent/configuration/selection.hpp"
#include "agent/configuration/store.hpp"
#include "agent/detection/cli_kind.hpp"
#include "agent/process/groups.hpp"
#include "core/locked_core.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}  // namespace agent

namespace lib::commands {

class Dispatcher;

inline constexpr std::string_view kWaitForAgentOperation = "Wait for the active agent operation";
inline constexpr std::string_view kSetupAlreadyRunning = "Agent setup is already running";

// --- Admission ----------------------------------------------------------------------------------

// The update check under the core's lock (released before returning), then a receiver of the
// setup generation that has seen its current value: a later move means the operation was
// cancelled.
boost::asio::awaitable<util::Result<agent::process::Generation>> admit_agent_probe(
    core::LockedCore& shared, agent::AgentControl& control);
// Refuses while an agent run is in progress or reserved, or a sign-in or test is running.
util::Status admit_account_edit(agent::AgentControl& control);
// A selection of the program's own login passes as it is; an additional account must resolve to
// a program of the selection's kind.
util::Status validate_agent_account_selection(agent::AgentControl& control,
                                              const agent::configuration::Selection& selection);

// --- Configuration and accounts -----------------------------------------------------------------

agent::configuration::Configuration get_agent_configuration_with(agent::AgentControl& control);
util::Result<nlohmann::json> save_agent_configuration_with(
    agent::AgentControl& control, const agent::configuration::Configuration& configuration);
util::Result<nlohmann::json> add_agent_account_with(agent::AgentControl& control,
                                                    agent::detection::CliKind kind,
                                                    std::string_view label);
util::Result<nlohmann::json> rename_agent_account_with(agent::AgentControl& control,
                                                       std::string_view account_id,
                                                       std::string_view label);
util::Result<nlohmann::json> remove_agent_account_with(agent::AgentControl& control,
                                                       std::string_view account_id, bool confirmed);
// The account test, within 180 seconds on `clock`: the snapshot whatever the test's outcome (the
// outcome is in the account's view), or the refusal of a test that could not start.
boost::asio::awaitable<util::Result<nlohmann::json>> test_agent_account_with(
    core::LockedCore& shared, std::shared_ptr<agent::AgentControl> control, std::string account_id,
    util::async::Clock& clock = util::async::Clock::steady());
// Opens a terminal that signs the additional account in.
boost::asio::awaitable<util::Status> open_agent_account_terminal_with(core::LockedCore& shared,
                                                                      agent::AgentControl& control,
                                                                      std::string account_id);

// --- Setup --------------------------------------------------------------------------------------

// Connects the tested program of `kind` (none: disconnects) and makes `assets` the quote assets,
// all under one hold of the core's lock.
boost::asio::awaitable<util::Status> configure_agent_with(core::LockedCore& shared,
                                                          agent::AgentControl& control,
                                                          std::optional<agent::detection::CliKind> kind,
                                                          std::vector<std::string> assets);
// Detects both programs and every additional account afresh.
boost::asio::awaitable<void> refresh_agents(agent::AgentControl& control);
// The readiness check of the installed program of `kind`: the snapshot (a failed check too), or a
// refusal.
boost::asio::awaitable<util::Result<nlohmann::json>> test_agent(
    core::LockedCore& shared, std::shared_ptr<agent::AgentControl> control,
    agent::detection::CliKind kind, bool automatic,
    util::async::Clock& clock = util::async::Clock::steady());
// The program's own browser sign-in, within 300 seconds on `clock`.
boost::asio::awaitable<util::Result<nlohmann::json>> login_agent_with(
    core::LockedCore& shared, std::shared_ptr<agent::AgentControl> control,
    agent::detection::CliKind kind, util::async::Clock& clock = util::async::Clock::steady());
// Opens a terminal that runs the program's own sign-in.
boost::asio::awaitable<util::Status> open_agent_terminal_with(core::LockedCore& shared,
                                                              agent::AgentControl& control,
                                                              agent::detection::CliKind kind);
// Moves the setup generation on and kills the setup process group: a sign-in or check in progress
// ends as cancelled.
void cancel_agent_setup(agent::AgentControl& control);

// Registers the lookup of "agent" and the handlers of the commands above.
void register_agent_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
