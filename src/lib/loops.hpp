#pragma once

// The two credential loops the setup step starts on the runtime. Neither writes to standard error;
// their owner ends them by cancelling their tasks when the application ends.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "exchange/exchange_snapshot.hpp"
#include "core/locked_core.hpp"
#include "lib/snapshot_push.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace agent {
class AgentControl;
}
namespace lane_b::make {
class Session;
}
namespace lane_b::make::types {
struct MakeSnapshot;
}
namespace util::async {
class Runtime;
}

namespace lib {

inline constexpr std::chrono::seconds kCleanupPeriod{1};
inline constexpr std::chrono::seconds kMakeSnapshotPeriod{1};

// Pushes "make-snapshot" with a Make snapshot to the page; a failure is the caller's to ignore.
using PushMakeSnapshot = std::function<void(const lane_b::make::types::MakeSnapshot&)>;

// Once a second (first tick at once; ticks missed during a slow step follow at once, one per
// period): when the core is free and the revocation of a held device key is due, makes that
// attempt and pushes the snapshot. A busy core skips the tick. Never ends by itself.
boost::asio::awaitable<void> credential_cleanup_loop(
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push,
    util::async::Clock& clock = util::async::Clock::steady());

// How long the watch loop lets a burst of exchange changes land before it reads them: the exchange
// sends its price ticks together, each a change of its own, a few milliseconds apart.
inline constexpr std::chrono::milliseconds kWatchBurst{50};

// On every change of the exchange snapshot after `changes` was taken: lets the core react to it
// under its lock (a connection waiting for a manual reconnect, a device key the exchange refused)
// and pushes the snapshot. The changes that follow within kWatchBurst of the first are handled
// with it, in one push of the latest state. A push that fails ends nothing: a later refused key is
// still cleaned up. Ends when the snapshot channel closes.
boost::asio::awaitable<void> credential_watch_loop(
    util::async::WatchReceiver<exchange::ExchangeSnapshot> changes,
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push,
    util::async::Clock& clock = util::async::Clock::steady());

// Once a second (first tick at once; ticks missed during a slow step follow at once, one per
// period): one observation step of the Make lane, whose snapshot is pushed when the page has not
// seen it yet (the digest "make_action" also uses). The core and the agent control are held only
// for a step; the loop ends once either is gone.
boost::asio::awaitable<void> make_snapshot_loop(std::weak_ptr<core::LockedCore> core,
                                                std::weak_ptr<agent::AgentControl> control,
                                                std::shared_ptr<lane_b::make::Session> session,
                                                util::async::Runtime& runtime, PushMakeSnapshot push,
                                                util::async::Clock& clock = util::async::Clock::steady());

}  // namespace lib
