#pragma once

#include <string>

#include "keychain/device_key.hpp"
#include "util/secret.hpp"

namespace keychain {

// The value of the "Authorization" header for the key: "Bearer " and the secret, in a wiped buffer.
inline util::SecretBuffer bearer(const DeviceKey& key) {
  std::string value;
  value.reserve(7 + key.secret.size());
  value += "Bearer ";
  value += key.secret.view();
  return util::SecretBuffer::take(value);
}

}  // namespace keychain
