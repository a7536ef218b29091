#pragma once

// The account and device-key binding of one maker loss-limit action, given by the core: the key to
// act with, and the take-invalidation generation the binding was made under together with a
// receiver of it, so the holder learns that the account or the credential changed since.

#include <cstdint>

#include "keychain/device_key.hpp"
#include "util/async/watch.hpp"

namespace maker_loss {

struct Identity {
  keychain::DeviceKey key;  // the holder's own copy
  util::async::WatchReceiver<std::uint64_t> take_invalidation;
  std::uint64_t take_generation = 0;  // the generation when the binding was made
};

}  // namespace maker_loss
