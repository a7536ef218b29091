#pragma once

#include "keychain/device_key.hpp"

namespace exchange::custom::gateway {

// The device key lent to one custom request, sent as "Authorization: Bearer <secret>". The
// gateway reads only the secret and never copies, keeps or shows it; the lender keeps the key
// alive until the request has ended.
class Credential {
 public:
  explicit Credential(const keychain::DeviceKey& key) : key_(&key) {}
  const keychain::DeviceKey& key() const { return *key_; }

 private:
  const keychain::DeviceKey* key_;
};

}  // namespace exchange::custom::gateway
