/*
 * Supplies time either from the steady clock with Asio timers or from a hand-moved value whose
 * sleepers park in a wait queue under the same mutex, so no advance slips between a sleeper's
 * deadline check and its parking.
 */
#include "util/async/clock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/detail/wait_queue.hpp"

namespace util::async {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

boost::asio::awaitable<void> Clock::sleep_for(duration delay) {
  co_await sleep_until(now() + delay);
}

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

struct ManualClock::State : detail::WaitQueue {
  time_point now;  // under `mutex`
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() {
  std::lock_guard lock(state_->mutex);
  state_->wake_all(boost::asio::error::operation_aborted);
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // This copy keeps the queue alive for a parked sleeper even after the clock is destroyed.
  auto state = state_;
  co_await detail::WaitQueue::wait_until(state, [&] { return state->now >= deadline; });
}

void ManualClock::advance(duration delta) {
  std::lock_guard lock(state_->mutex);
  state_->now += delta;
  // Wakes all sleepers, and those not yet due park again: with deadlines 5 s and 10 s ahead,
  // advancing by 5 s ends only the first sleep.
  state_->wake_all();
}

}  // namespace util::async
