#pragma once

// The Make lane's access to the exchange for one device credential: every maker read and mutation
// of the lane goes through a transport, which also knows whether it still belongs to the current
// credential binding. A transport judges nothing: it reports the exchange's answer or a
// `MakerError`. One transport is shared by many tasks at once, so every operation is const.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "exchange/custom/ack.hpp"
#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/gateway/maker/maker_error.hpp"
#include "exchange/custom/gateway/settings/maker_settings.hpp"
#include "exchange/custom/maker/quotes_page.hpp"
#include "exchange/custom/maker/risk.hpp"
#include "exchange/custom/maker/subscriptions_page.hpp"
#include "exchange/custom/maker/withdraw_all_ack.hpp"

namespace lane_b::make::transport {

using exchange::custom::gateway::maker::MakerError;

template <typename T>
using Result = std::expected<T, MakerError>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The credential's account id and device key id.
  virtual const std::string& account() const = 0;
  virtual const std::string& key_id() const = 0;
  // Whether this transport still belongs to the current credential binding; every exchange
  // operation below refuses with `unavailable`, sending nothing, when it does not.
  virtual bool current() const = 0;

  virtual boost::asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettings>>
  maker_settings() const = 0;
  virtual boost::asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettingsAck>>
  update_maker_settings(exchange::custom::gateway::settings::MakerSettingsUpdate update) const = 0;
  // One page of the maker's quotes or subscriptions; without a cursor the exchange starts a new
  // snapshot.
  virtual boost::asio::awaitable<Result<exchange::custom::maker::QuotesPage>> quotes(
      std::optional<std::string> cursor) const = 0;
  virtual boost::asio::awaitable<Result<exchange::custom::maker::FreshRisk>> risk() const = 0;
  virtual boost::asio::awaitable<Result<exchange::custom::maker::Rfq>> rfq(std::string rfq_id) const = 0;
  virtual boost::asio::awaitable<Result<exchange::custom::maker::SubscriptionsPage>> subscriptions(
      std::optional<std::string> cursor) const = 0;
  // A subscription, quote submit, quote update or quote withdrawal; the acknowledgment echoes its
  // operation and update id, whatever its status.
  virtual boost::asio::awaitable<Result<exchange::custom::Ack>> mutate(
      exchange::custom::gateway::Command command) const = 0;
  // Every live quote of the account withdrawn, under `update_id`.
  virtual boost::asio::awaitable<Result<exchange::custom::maker::WithdrawAllAck>> withdraw_all(
      std::uint64_t update_id) const = 0;
};

}  // namespace lane_b::make::transport
