#include "lib/loops.hpp"

#include "util/async/interval.hpp"

// g++ 12 reports a spurious -Wmismatched-new-delete on some coroutine frames (Asio's frames have
// a matching class-specific new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lib {

boost::asio::awaitable<void> credential_cleanup_loop(std::shared_ptr<core::LockedCore> shared,
                                                     PushSnapshot push,
                                                     util::async::Clock& clock) {
  util::async::Interval ticks(kCleanupPeriod, util::async::MissedTicks::burst, clock);
  for (;;) {
    const auto tick = co_await ticks.tick();
    (void)tick;
    // Never queue behind a command: a due retry waits for a tick at which the core is free.
    auto guard = shared->mutex.try_lock();
    if (!guard) continue;
    const bool attempted = co_await shared->core->retry_cleanup_due();
    if (!attempted) continue;
    const auto pushed = push(shared->core->snapshot());
    (void)pushed;  // the next push carries the same state
  }
}

boost::asio::awaitable<void> credential_watch_loop(
    util::async::WatchReceiver<exchange::ExchangeSnapshot> changes,
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push) {
  for (;;) {
    const bool changed = co_await changes.changed();
    if (!changed) co_return;
    auto guard = co_await shared->mutex.lock();
    co_await shared->core->sync_exchange_state();
    const auto pushed = push(shared->core->snapshot());
    (void)pushed;  // one lost push must not stop the handling of later credential errors
  }
}

}  // namespace lib
