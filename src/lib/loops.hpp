#pragma once

// The two credential loops the setup step starts on the runtime. Neither writes to standard error;
// their owner ends them by cancelling their tasks when the application ends.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "exchange/exchange_snapshot.hpp"
#include "core/locked_core.hpp"
#include "lib/snapshot_push.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace lib {

inline constexpr std::chrono::seconds kCleanupPeriod{1};

// Once a second (first tick at once; ticks missed during a slow step follow at once, one per
// period): when the core is free and the revocation of a held device key is due, makes that
// attempt and pushes the snapshot. A busy core skips the tick. Never ends by itself.
boost::asio::awaitable<void> credential_cleanup_loop(
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push,
    util::async::Clock& clock = util::async::Clock::steady());

// On every change of the exchange snapshot after `changes` was taken: lets the core react to it
// under its lock (a connection waiting for a manual reconnect, a device key the exchange refused)
// and pushes the snapshot. A push that fails ends nothing: a later refused key is still cleaned
// up. Ends when the snapshot channel closes.
boost::asio::awaitable<void> credential_watch_loop(
    util::async::WatchReceiver<exchange::ExchangeSnapshot> changes,
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push);

}  // namespace lib
