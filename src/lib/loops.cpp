#include "lib/loops.hpp"

#include "agent/agent_control.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/async/interval.hpp"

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
    shared->core->follow();
    const auto pushed = push(shared->core->snapshot());
    (void)pushed;  // the next push carries the same state
  }
}

boost::asio::awaitable<void> credential_watch_loop(
    util::async::WatchReceiver<exchange::ExchangeSnapshot> changes,
    std::shared_ptr<core::LockedCore> shared, PushSnapshot push, util::async::Clock& clock) {
  for (;;) {
    const bool changed = co_await changes.changed();
    if (!changed) co_return;
    // Woken by the first change of a burst: the rest of it is read with it, not pushed one by one.
    co_await clock.sleep_for(kWatchBurst);
    (void)changes.borrow_and_update();
    auto guard = co_await shared->mutex.lock();
    co_await shared->core->sync_exchange_state();
    shared->core->follow();
    const auto pushed = push(shared->core->snapshot());
    (void)pushed;  // one lost push must not stop the handling of later credential errors
  }
}

boost::asio::awaitable<void> make_snapshot_loop(std::weak_ptr<core::LockedCore> core,
                                                std::weak_ptr<agent::AgentControl> control,
                                                std::shared_ptr<lane_b::make::Session> session,
                                                util::async::Runtime& runtime, PushMakeSnapshot push,
                                                util::async::Clock& clock) {
  util::async::Interval ticks(kMakeSnapshotPeriod, util::async::MissedTicks::burst, clock);
  for (;;) {
    const auto tick = co_await ticks.tick();
    (void)tick;
    std::shared_ptr<core::LockedCore> shared = core.lock();
    std::shared_ptr<agent::AgentControl> agent = control.lock();
    if (!shared || !agent) co_return;
    const auto observed = co_await session->observe(runtime, std::move(shared), std::move(agent));
    if (!observed || !*observed) continue;
    if (session->event_changed(**observed) && push) push(**observed);
  }
}

}  // namespace lib
