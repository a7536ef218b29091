#pragma once

// The eight commands of the core area: each combines operations of the core under its
// asynchronous mutex, pushes "exchange-snapshot" where the page must see the change at once, and
// answers the application snapshot or the operation's sentence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_control.hpp"
#include "lib/commands/dispatcher.hpp"
#include "core/locked_core.hpp"
#include "lib/snapshot_push.hpp"

namespace lib::commands {

inline constexpr std::string_view kCouldNotUpdateScreen = "Could not update screen";

// What `command` runs against the core.
struct CoreAction {
  enum class Kind { synchronise, sign_in, cancel_sign_in, sign_out, stop, resume, reconnect };
  Kind kind = Kind::synchronise;
  std::optional<std::uint64_t> make_epoch;  // resume: the Make lane's epoch read before locking
};

// An action's outcome and the snapshot taken after it.
struct CoreOutcome {
  util::Status outcome;
  core::AppSnapshot snapshot;
};

// Runs one action, taking and releasing the core's mutex as the action needs. Sign-in pushes its
// first snapshot through `push` (a failure of that push is ignored).
boost::asio::awaitable<CoreOutcome> command(core::LockedCore& shared, CoreAction action,
                                            const PushSnapshot& push);

// `command`, then the closing push (after the lock is released) and the reply.
boost::asio::awaitable<Outcome> command_notifying(core::LockedCore& shared, CoreAction action,
                                                  const PushSnapshot& push);

// The body of "sign_in", "cancel_sign_in", "sign_out", "stop", "resume" and "reconnect": the agent
// is paused before a sign-out or stop, the Make epoch read before a resume, then
// `command_notifying`. `agent` may be absent (nothing to pause, no Make lane).
boost::asio::awaitable<Outcome> dispatch(core::LockedCore& shared, agent::AgentControl* agent,
                                         CoreAction::Kind kind, const PushSnapshot& push);

boost::asio::awaitable<Outcome> get_snapshot_with(core::LockedCore& shared);
boost::asio::awaitable<Outcome> set_quote_assets_with(core::LockedCore& shared,
                                                      std::vector<std::string> assets,
                                                      const PushSnapshot& push);

// Registers the lookup of "core" and the eight handlers.
void register_core_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
