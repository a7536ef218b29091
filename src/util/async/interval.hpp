#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/async/clock.hpp"

namespace util::async {

// What a periodic timer does with ticks that fell due while its owner was busy.
enum class MissedTicks {
  // Dropped: after a slow step the next tick comes at the next period boundary (counted from the
  // first tick), never several at once.
  skip,
  // Delivered at once after a slow step, one per missed period, then on schedule again.
  burst,
};

// A periodic timer whose first tick comes at once and the following ones on the boundaries of the
// period counted from that first tick. One task owns it and awaits `tick()`.
class Interval {
 public:
  Interval(Clock::duration period, MissedTicks missed, Clock& clock = Clock::steady());

  // Waits for the next tick and returns the boundary it stands for. Throws `operation_aborted`
  // when cancelled; the tick is then still due.
  boost::asio::awaitable<Clock::time_point> tick();

  Clock::duration period() const { return period_; }

 private:
  Clock* clock_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;  // the boundary of the next tick
  bool started_ = false;
};

}  // namespace util::async
