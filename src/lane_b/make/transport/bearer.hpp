#pragma once

// The Make lane's HTTPS access to the exchange's custom market, bound to one device credential:
// the shared custom gateway, the device key with its key id and account, and the take-invalidation
// generation it was bound under. Once a later generation is sent (sign-in, sign-out, account
// preparation, credential loss or an update) the transport no longer belongs to the current
// binding and its holder must ask the core for a new one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "exchange/custom/gateway/maker/maker_error.hpp"
#include "keychain/device_key.hpp"
#include "util/async/watch.hpp"

namespace exchange::custom::gateway {
class Gateway;
}  // namespace exchange::custom::gateway

namespace lane_b::make::transport {

class Bearer {
 public:
  // Binds to `key`, which must carry a key id and an account id (an `invalidRequest` error
  // otherwise; `unavailable` without a gateway), and records the generation `generation` shows now.
  static std::expected<Bearer, exchange::custom::gateway::maker::MakerError> create(
      std::shared_ptr<exchange::custom::gateway::Gateway> gateway, keychain::DeviceKey key,
      util::async::WatchReceiver<std::uint64_t> generation);

  const std::string& account() const { return *key_.account_id; }
  const std::string& key_id() const { return *key_.key_id; }
  const keychain::DeviceKey& key() const { return key_; }
  const std::shared_ptr<exchange::custom::gateway::Gateway>& gateway() const { return gateway_; }
  std::uint64_t generation() const { return generation_; }

  // True while no generation after the recorded one was sent.
  bool current() const;

 private:
  Bearer(std::shared_ptr<exchange::custom::gateway::Gateway> gateway, keychain::DeviceKey key,
         util::async::WatchReceiver<std::uint64_t> receiver, std::uint64_t generation)
      : gateway_(std::move(gateway)),
        key_(std::move(key)),
        receiver_(std::move(receiver)),
        generation_(generation) {}

  std::shared_ptr<exchange::custom::gateway::Gateway> gateway_;
  keychain::DeviceKey key_;
  util::async::WatchReceiver<std::uint64_t> receiver_;
  std::uint64_t generation_;
};

}  // namespace lane_b::make::transport
