#pragma once

// What the core hands the exchange maker-risk commands before they read or write the exchange's
// maker risk settings: the device key to read and write with, the account it belongs to, the
// exchange's answer on whether the settings may be read and changed, and the receiver through
// which the holder learns that the account or the credential changed since.

#include <cstdint>
#include <string>

#include "keychain/device_key.hpp"
#include "util/async/watch.hpp"

namespace exchange_maker_risk {

struct Admission {
  keychain::DeviceKey key;  // the holder's own copy
  std::string account_id;
  util::async::WatchReceiver<std::uint64_t> take_invalidation;
  // The exchange's maker-risk capability as the admission saw it.
  bool available = false;
  bool read_allowed = false;
  bool write_allowed = false;
};

}  // namespace exchange_maker_risk
