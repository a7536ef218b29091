#pragma once

// What the core hands the Take lane when it admits one Take action: everything the action needs to
// reach the exchange with the device credential, and the receiver through which the holder learns
// that the account, the credential or the Take inputs changed since.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/custom/capabilities.hpp"
#include "keychain/device_key.hpp"
#include "lane_b/take/take_asset.hpp"
#include "util/async/watch.hpp"

namespace agent {
class AgentControl;
}

namespace lane_b::take {

struct Admission {
  exchange::custom::Capabilities capability;  // all-false defaults when the exchange sent none
  keychain::DeviceKey key;                     // the holder's own copy
  std::string account_id;
  std::vector<TakeAsset> take_assets;
  util::async::WatchReceiver<std::uint64_t> take_invalidation;
  std::shared_ptr<agent::AgentControl> agent;  // the core's agent control, when it has one
};

}  // namespace lane_b::take
