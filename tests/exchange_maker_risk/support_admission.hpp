#pragma once

// An admission as the core grants it, over a take-invalidation generation the test owns.

#include <memory>
#include <string>

#include "exchange_maker_risk/admission.hpp"
#include "util/async/watch.hpp"

namespace exchange_maker_risk::fixtures {

inline constexpr std::string_view kSecret = "dk_live_secret_0123456789";

struct Generation {
  util::async::Watch<std::uint64_t> watch{std::uint64_t{0}};
  void advance() { watch.send(*watch.borrow() + 1); }
};

inline Admission admission(Generation& generation, std::string secret = std::string(kSecret),
                           std::string account = "acct-1", std::string key_id = "key-1") {
  return Admission{keychain::DeviceKey{key_id, account, util::SecretBuffer(secret)}, account,
                   generation.watch.subscribe(), true, true, true};
}

}  // namespace exchange_maker_risk::fixtures
