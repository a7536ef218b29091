#pragma once

// The commands of the exchange's own limits on the maker: "get_exchange_maker_risk" and
// "save_exchange_maker_risk" (the lane-A maker risk settings, through the exchange maker-risk
// session) and "maker_loss_action" (the maker loss limits, through the loss-limit session). The
// core's lock is held only while the snapshot and the admission or identity are taken, never
// across a request to the exchange.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/locked_core.hpp"
#include "exchange_maker_risk/session/session.hpp"
#include "lib/commands/dispatcher.hpp"

namespace lib::commands {

boost::asio::awaitable<util::Result<exchange_maker_risk::session::View>>
get_exchange_maker_risk_with(core::LockedCore& shared, exchange_maker_risk::session::Session& session);

boost::asio::awaitable<util::Result<exchange_maker_risk::session::View>>
save_exchange_maker_risk_with(core::LockedCore& shared,
                              exchange_maker_risk::session::Session& session,
                              std::string account_id, std::uint64_t expected_policy_version,
                              std::optional<exchange_maker_risk::Policy> policy);

// Registers the handlers of the exchange-limit commands and the lookup of "session" for them.
void register_exchange_risk_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
