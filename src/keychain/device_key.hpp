#pragma once

#include <optional>
#include <string>

#include "util/secret.hpp"

namespace keychain {

// The device credential of the signed-in account. The secret is the bearer credential of every
// exchange request; its buffer is wiped when the key is dropped and it is never logged or shown.
// A key is moved, never copied: `duplicate` makes the one kind of copy there is (the secret in a
// new buffer of exactly its length).
struct DeviceKey {
  std::optional<std::string> key_id;      // the exchange's id of the key
  std::optional<std::string> account_id;  // the account the key belongs to
  util::SecretBuffer secret;

  DeviceKey duplicate() const { return DeviceKey{key_id, account_id, secret.duplicate()}; }
};

}  // namespace keychain
