#pragma once

// The state every handle of one Make session shares. Ordinary locks are held only for short work
// that never waits (wire before runtime state when both are needed); the bound-state, maker
// operation and capacity locks are asynchronous and may be held across waits, the bound state
// before the runtime state and before a controller's journal lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lane_b/make/dependencies.hpp"
#include "lane_b/make/runtime/state.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/transport/bearer.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace agent::rfq {
class Pool;
}
namespace asset_settings {
class Registry;
}
namespace exchange::custom::gateway {
class Gateway;
}
namespace lane_b::make::controller {
class Controller;
}
namespace util::async {
class Runtime;
}

namespace lane_b::make {

// The Make store cached for one account and flavour; `corrupt` while the saved file was unreadable
// and a default record stands in for it.
struct Bound {
  store::Saved saved;
  std::string account_id;
  bool corrupt = false;
  types::Flavor flavor = types::Flavor::real;
};

namespace runtime {
// The transport bound to the signed-in device credential.
struct Wire {
  std::shared_ptr<transport::Bearer> bearer;
  types::Flavor flavor = types::Flavor::real;
};
}  // namespace runtime

struct SessionShared {
  std::atomic<std::uint64_t> epoch{1};
  util::async::Watch<std::uint64_t> epoch_channel{1};
  std::shared_ptr<const dependencies::Clock> clock;
  // Monotonic time of the session's own waits and ages (recovery, capacity reads, clock readings)
  // and of the controllers it makes.
  util::async::Clock* monotonic = &util::async::Clock::steady();
  std::shared_ptr<const dependencies::CliDetector> cli_detector;

  util::async::AsyncMutex bound_lock;
  std::optional<Bound> bound;  // under bound_lock

  std::mutex digest_mutex;
  std::optional<std::array<std::uint8_t, 32>> emitted_digest;

  std::mutex controllers_mutex;
  std::map<std::filesystem::path, std::shared_ptr<controller::Controller>> controllers;

  util::async::AsyncMutex maker_lock;

  std::mutex pool_mutex;
  std::weak_ptr<agent::rfq::Pool> pool;

  std::mutex wire_mutex;
  std::optional<runtime::Wire> wire;
  // The runtime the credential was last bound on (under wire_mutex): where a Resume that comes
  // through the core makes the account's controller.
  util::async::Runtime* bound_runtime = nullptr;

  std::mutex runtime_mutex;
  runtime::State runtime;

  util::async::AsyncMutex capacity_lock;

  std::shared_ptr<asset_settings::Registry> asset_settings;
  std::shared_ptr<exchange::custom::gateway::Gateway> gateway;
};

}  // namespace lane_b::make
