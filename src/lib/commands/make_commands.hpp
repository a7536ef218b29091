#pragma once

// "make_action": one action of the Make lane. The Make session runs it (locking the core itself
// where it must); a snapshot not yet shown to the page goes out as "make-snapshot" before the
// reply, and a refusal is rejected as the Make error's {code, message} object.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/commands/dispatcher.hpp"

namespace agent {
class AgentControl;
}
namespace core {
struct LockedCore;
}
namespace lane_b::make {
class Session;
}
namespace lane_b::make::types {
struct MakeSnapshot;
struct Request;
}

namespace lib::commands {

// Pushes "make-snapshot" with a snapshot; its failure is ignored.
using PushMakeSnapshot = std::function<void(const lane_b::make::types::MakeSnapshot&)>;

boost::asio::awaitable<Outcome> make_action_with(util::async::Runtime& runtime,
                                                 std::shared_ptr<lane_b::make::Session> session,
                                                 std::shared_ptr<core::LockedCore> core,
                                                 std::shared_ptr<agent::AgentControl> control,
                                                 lane_b::make::types::Request request,
                                                 PushMakeSnapshot push);

// Registers the handler of "make_action", the lookup of its "session" and the lookup of the
// "make" the asset-settings commands hand on: the registered Make session.
void register_make_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
