#pragma once

// "take_action": one action of the Take workspace. The core admits it (with the connection and
// capability checks the action needs) under its lock, which is released before the action runs;
// the action then races the core's take-invalidation generation: when taking was invalidated
// before or as the action ended, its compile is cancelled and the page is told to refresh,
// whatever the action produced.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/locked_core.hpp"
#include "lane_b/take/input.hpp"
#include "lane_b/take/session.hpp"
#include "lane_b/take/view.hpp"
#include "lib/commands/dispatcher.hpp"

namespace lib::commands {

boost::asio::awaitable<util::Result<lane_b::take::View>> take_action_with(
    std::shared_ptr<core::LockedCore> shared, std::shared_ptr<lane_b::take::Session> session,
    lane_b::take::Input input);

// Registers the handler of "take_action".
void register_take_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
