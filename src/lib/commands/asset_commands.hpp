#pragma once

// The commands of the price chart, the per-asset quoting settings and the sheet withdrawals:
// "get_recent_closes", "acknowledge_asset_migration", "sheet_withdrawal_action",
// "confirm_sheet_withdrawal", and "asset_settings_view", "review_asset_settings" and
// "apply_asset_settings". The two withdrawal commands push "exchange-snapshot" whatever their
// outcome.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/locked_core.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/snapshot_push.hpp"
#include "sheet_withdrawal/sheet_action.hpp"

namespace lib::commands {

inline constexpr std::string_view kCouldNotUpdateWithdrawalView = "Could not update withdrawal view";

// The asset's most recent closes (at most min(limit, 500), oldest first) under the core's lock.
boost::asio::awaitable<Outcome> get_recent_closes_with(core::LockedCore& shared, std::string asset,
                                                       std::uint64_t limit);

// `sheet_withdrawal::act`, then, whatever it answered, a fresh snapshot pushed to the page; a
// failed push outranks the outcome.
boost::asio::awaitable<Outcome> sheet_withdrawal_action_with(core::LockedCore& shared,
                                                             std::string account_id,
                                                             std::uint64_t revision,
                                                             sheet_withdrawal::SheetAction action,
                                                             const PushSnapshot& push);

// `sheet_withdrawal::confirm_proposal` (the agent snapshot), then the same push.
boost::asio::awaitable<Outcome> confirm_sheet_withdrawal_with(core::LockedCore& shared,
                                                              std::uint64_t turn_id,
                                                              std::string token,
                                                              const PushSnapshot& push);

// Registers the lookup of "registry" and the seven handlers.
void register_asset_commands(Dispatcher& dispatcher);

}  // namespace lib::commands
