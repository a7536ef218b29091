#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace util::async {

namespace detail {
class WaitQueue;
}

// Monotonic time for timers, so that tests can drive time by hand (ManualClock).
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Suspends the calling coroutine until `now()` has reached `deadline`. Throws
  // `operation_aborted` when cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  boost::asio::awaitable<void> sleep_for(duration delay);

  // The process-wide real clock (std::chrono::steady_clock with Asio timers).
  static Clock& steady();
};

// A clock that moves only when told to. Sleepers wake, on their own executors, when `advance`
// brings the time to their deadline. Tasks hold it by reference: it must outlive the runtime that
// runs them (declared before it), or a task still reading the time touches a destroyed clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));
  // Sleepers still waiting resume with `operation_aborted`.
  ~ManualClock() override;

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration delta);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace util::async
