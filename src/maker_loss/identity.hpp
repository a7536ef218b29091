#pragma once

// The account and device-key binding of one maker loss-limit action, given by the core: the key to
// act with, and the take-invalidation generation the binding was made under together with a
// receiver of it, so the holder learns that the account or the credential changed since.

#include <cstdint>
#include <optional>
#include <string>

#include "keychain/device_key.hpp"
#include "util/async/watch.hpp"
#include "util/result.hpp"

namespace maker_loss {

// What the loss-limit state was built under: an action under another binding starts afresh.
struct Binding {
  std::optional<std::string> account_id;
  std::optional<std::string> key_id;
  std::uint64_t generation = 0;

  bool operator==(const Binding&) const = default;
};

struct Identity {
  keychain::DeviceKey key;  // the holder's own copy
  util::async::WatchReceiver<std::uint64_t> take_invalidation;
  std::uint64_t take_generation = 0;  // the generation when the binding was made

  // The generation has not moved since the identity was made; else "Account changed; refresh
  // loss limits".
  util::Status check() const {
    const auto now = take_invalidation.borrow();
    if (!now || *now != take_generation) return util::fail("Account changed; refresh loss limits");
    return {};
  }
  Binding binding() const { return Binding{key.account_id, key.key_id, take_generation}; }
};

}  // namespace maker_loss
