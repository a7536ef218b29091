#pragma once

// The Make transport of one device credential: HTTPS on the exchange's custom maker routes
// through the shared custom gateway, and the account-wide withdraw-all first over the exchange
// connection's WebSocket. A bearer belongs to the current binding while its active flag is set
// (shared by every copy made from it, so that clearing it stops them all) and no take-invalidation
// generation was sent after the one it was made under (sign-in, sign-out, account preparation,
// credential loss or an update). A holder takes a fresh copy with `recovery` for each piece of
// work; a copy made after a generation change is current again while the flag is set.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keychain/device_key.hpp"
#include "lane_b/make/transport/closures.hpp"
#include "lane_b/make/transport/transport.hpp"
#include "util/async/watch.hpp"

namespace exchange {
class ExchangeClient;
}  // namespace exchange

namespace exchange::custom::gateway {
class Gateway;
}  // namespace exchange::custom::gateway

namespace lane_b::make::transport {

class Bearer final : public Transport {
 public:
  // Binds to `key`, which must carry a key id and an account id (an `invalidRequest` error
  // otherwise; `unavailable` without a gateway), and records the generation `generation` shows now.
  // The new active flag is set; there is no exchange client and no closure sender yet.
  static std::expected<Bearer, MakerError> create(
      std::shared_ptr<exchange::custom::gateway::Gateway> gateway, keychain::DeviceKey key,
      util::async::WatchReceiver<std::uint64_t> generation);

  // A copy sharing the active flag, the gateway, the exchange client slot and the closure sender,
  // with a duplicate of the key, that takes the generation channel's present value and version.
  static Bearer recovery(const Bearer& from);

  // The transport with `sender` installed; a sender it held before is dropped.
  static Bearer with_closures(Bearer transport, ClosureSender sender);

  // Stores the exchange connection's client, for every copy; null removes it.
  void set_exchange_client(std::shared_ptr<exchange::ExchangeClient> client) const;

  // Clears the active flag of this transport and of every copy, for good. True when it was set.
  bool deactivate() const;

  const std::string& account() const override { return account_; }
  const std::string& key_id() const override { return key_id_; }
  bool current() const override;
  const keychain::DeviceKey& key() const { return key_; }
  const std::shared_ptr<exchange::custom::gateway::Gateway>& gateway() const { return gateway_; }
  std::uint64_t generation() const { return generation_; }

  boost::asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettings>> maker_settings()
      const override;
  boost::asio::awaitable<Result<exchange::custom::gateway::settings::MakerSettingsAck>>
  update_maker_settings(exchange::custom::gateway::settings::MakerSettingsUpdate update) const override;
  boost::asio::awaitable<Result<exchange::custom::maker::QuotesPage>> quotes(
      std::optional<std::string> cursor) const override;
  boost::asio::awaitable<Result<exchange::custom::maker::FreshRisk>> risk() const override;
  boost::asio::awaitable<Result<exchange::custom::maker::Rfq>> rfq(std::string rfq_id) const override;
  boost::asio::awaitable<Result<exchange::custom::maker::SubscriptionsPage>> subscriptions(
      std::optional<std::string> cursor) const override;
  boost::asio::awaitable<Result<exchange::custom::Ack>> mutate(
      exchange::custom::gateway::Command command) const override;
  boost::asio::awaitable<Result<exchange::custom::maker::WithdrawAllAck>> withdraw_all(
      std::uint64_t update_id) const override;

 private:
  // What every copy shares besides the gateway.
  struct Shared {
    std::atomic<bool> active{true};
    std::mutex mutex;
    std::shared_ptr<exchange::ExchangeClient> client;  // under `mutex`
  };

  Bearer(std::shared_ptr<exchange::custom::gateway::Gateway> gateway, keychain::DeviceKey key,
         util::async::WatchReceiver<std::uint64_t> receiver, std::uint64_t generation,
         std::shared_ptr<Shared> shared, std::optional<ClosureSender> closures);

  std::shared_ptr<exchange::ExchangeClient> client() const;

  keychain::DeviceKey key_;
  std::string account_;
  std::string key_id_;
  std::shared_ptr<exchange::custom::gateway::Gateway> gateway_;
  util::async::WatchReceiver<std::uint64_t> receiver_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t generation_;
  std::optional<ClosureSender> closures_;
};

}  // namespace lane_b::make::transport
