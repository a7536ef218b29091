/*
 * Estimates server time by adding elapsed monotonic milliseconds to the last reading; observe
 * feeds that estimate back in, so a late message cannot pull the clock down.
 */
#include "exchange/server_clock.hpp"

#include <algorithm>
#include <limits>

namespace exchange {

std::optional<std::int64_t> ServerClock::now_at(Instant now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - taken_at);
  // Whole milliseconds, the remainder dropped; a clock taken "in the future" counts as 0.
  const std::int64_t nanos = std::max<std::int64_t>(elapsed.count(), 0);
  const std::int64_t millis = nanos / 1'000'000;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(reading, millis, &sum)) return std::nullopt;
  return sum;
}

ServerClock ServerClock::observe(const std::optional<ServerClock>& previous, std::int64_t server_ts,
                                 Instant now) {
  std::int64_t reading = server_ts;
  if (previous) {
    // A reading of 1000 taken 250 ms ago beats a message stamped 1200, giving 1250; if the
    // estimate overflowed, server_ts would stand alone.
    if (const auto estimate = previous->now_at(now)) reading = std::max(server_ts, *estimate);
  }
  return ServerClock{reading, now};
}

}  // namespace exchange
