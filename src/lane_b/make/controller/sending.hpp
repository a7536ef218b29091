#pragma once

// Steps the controller's sending and its recovery share.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "lane_b/make/journal.hpp"
#include "lane_b/make/types/error.hpp"

namespace lane_b::make::controller {

// unavailable "Make is unavailable. Check exchange access and reconciliation."
types::MakeError unavailable();
// unavailable "Quotes may still be live: Retry withdraw. Exchange sync has not completed."
types::MakeError quotes_may_be_live();

// staleRevision "Make changed. Refresh before applying this action.": the exchange proved that a
// mutation did not take effect (its request closed, its quote is no longer live …).
types::MakeError refused();

// "inFlight" or "unknown".
bool uncertain(types::OperationPhase phase);

// The index of the journal entry with this update id.
std::optional<std::size_t> entry_of(const journal::Journal& journal, std::uint64_t update_id);

// Throws operation_aborted when the calling coroutine was cancelled (the gate latched while it
// waited): an abandoned action changes nothing more.
boost::asio::awaitable<void> abandon_if_cancelled();

// The record as a JSON value (its keys in byte order); none when it cannot be written.
template <typename Record>
std::optional<journal::Value> json_value(const Record& record);

// The value passes "custom_ack" and the acknowledgment names the command's operation and this
// update id.
bool acknowledges(const nlohmann::json& value, const exchange::custom::Ack& ack,
                  const exchange::custom::gateway::Command& command, std::uint64_t update_id);

}  // namespace lane_b::make::controller
