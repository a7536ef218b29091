#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "keychain/device_key.hpp"
#include "util/result.hpp"

namespace auth {

// The application's sign-in provider: signs a person in and returns a new device key, cancels a
// sign-in under way, and revokes a device key on the exchange. Safe to call from any task, also
// at the same time. Failures are one complete sentence each.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  virtual boost::asio::awaitable<util::Result<keychain::DeviceKey>> sign_in(
      std::string device_name) = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> cancel() = 0;
  virtual boost::asio::awaitable<util::Status> revoke(keychain::DeviceKey key) = 0;
};

}  // namespace auth
