#pragma once

#include <optional>

#include "keychain/device_key.hpp"
#include "util/result.hpp"

namespace keychain {

// Where the signed-in account's device key survives a restart. Every operation is synchronous and
// short; the core calls them with its lock held. Failures are one sentence each.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Saves the key, replacing any stored one.
  virtual util::Status store(const DeviceKey& key) = 0;
  // The stored key, or nothing when none is stored.
  virtual util::Result<std::optional<DeviceKey>> load() = 0;
  // Removes the stored key; nothing stored is success.
  virtual util::Status delete_() = 0;
};

}  // namespace keychain
