#pragma once

// The exchange's server time, held as one reading and the monotonic instant it was taken at, from
// which the current server time is estimated. A plain value copied with every snapshot; the
// estimate never moves backwards while the process runs.

#include <chrono>
#include <cstdint>
#include <optional>

namespace exchange {

struct ServerClock {
  using Instant = std::chrono::steady_clock::time_point;

  std::int64_t reading = 0;  // Unix ms
  Instant taken_at{};

  // The estimate at the monotonic instant `now`: the reading plus the whole milliseconds elapsed
  // since it was taken; none when that overflows.
  std::optional<std::int64_t> now_at(Instant now) const;
  std::optional<std::int64_t> now() const { return now_at(std::chrono::steady_clock::now()); }

  // The clock after a message with server time `server_ts` arrived at the instant `now`: the
  // larger of `server_ts` and the previous estimate (just `server_ts` without one).
  static ServerClock observe(const std::optional<ServerClock>& previous, std::int64_t server_ts,
                             Instant now);

  bool operator==(const ServerClock&) const = default;
};

}  // namespace exchange
