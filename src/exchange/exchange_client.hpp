/*
 * Declares abstract operations that act on the connection and report only success or failure,
 * while the resulting state is observed through the channel from `subscribe`. Most operations are
 * coroutines, which do nothing until they are awaited.
 */
#pragma once

// The one interface through which the program reaches the exchange connection: its WebSocket, its
// published snapshot and the sheet lane. `exchange::real::RealExchange` is the implementation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/custom/maker/withdraw_all_ack.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "exchange/partial_sheet_update.hpp"
#include "keychain/device_key.hpp"
#include "util/async/watch.hpp"
#include "util/result.hpp"

namespace exchange {

class ExchangeClient {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~ExchangeClient() = default;

  virtual boost::asio::awaitable<util::Status> refresh_sheet_policy(bool disconnect_fallback) = 0;
  virtual boost::asio::awaitable<util::Status> resume_maker_risk() = 0;
  // The key is taken by reference, so it must stay alive until the awaited operation has ended.
  virtual boost::asio::awaitable<util::Status> connect(const keychain::DeviceKey& key) = 0;
  virtual boost::asio::awaitable<util::Status> heartbeat() = 0;
  virtual boost::asio::awaitable<util::Status> send_partial_sheet_update(
      PartialSheetUpdate update) = 0;
  virtual boost::asio::awaitable<util::Status> set_quote_assets(
      std::vector<std::string> symbols) = 0;
  // A plain call with an immediate status, usable where the caller cannot await.
  virtual util::Status try_set_quote_assets(std::vector<std::string> symbols) = 0;
  virtual boost::asio::awaitable<util::Status> cancel_all_sheets() = 0;
  virtual boost::asio::awaitable<util::Result<custom::maker::WithdrawAllAck>>
  withdraw_custom_quotes(std::uint64_t update_id) = 0;
  virtual boost::asio::awaitable<util::Status> resume() = 0;
  virtual boost::asio::awaitable<util::Status> reconnect() = 0;
  // Yields no status, so a caller has no failure to handle.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual util::async::WatchReceiver<ExchangeSnapshot> subscribe() const = 0;
};

}  // namespace exchange
