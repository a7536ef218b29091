#include "util/async/interval.hpp"

#include <stdexcept>

namespace util::async {

Interval::Interval(Clock::duration period, MissedTicks missed, Clock& clock)
    : clock_(&clock), period_(period), missed_(missed) {
  if (period_ <= Clock::duration::zero())
    throw std::invalid_argument("An interval needs a positive period.");
}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  if (!started_) {
    started_ = true;
    next_ = clock_->now() + period_;
    co_return next_ - period_;
  }
  const Clock::time_point now = clock_->now();
  if (missed_ == MissedTicks::skip && now > next_) {
    // Boundaries passed while the owner was busy are dropped; the next one at or after now counts.
    const auto periods_late = (now - next_ + period_ - Clock::duration(1)) / period_;
    next_ += periods_late * period_;
  }
  if (now < next_) co_await clock_->sleep_until(next_);
  const Clock::time_point boundary = next_;
  next_ += period_;
  co_return boundary;
}

}  // namespace util::async
