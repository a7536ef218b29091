#pragma once

// The client's own limit on previews: a token bucket of one second of credit, refilled one
// nanosecond per nanosecond, each preview costing 0.2 s: five at once, then one every 200 ms.

#include <cstdint>
#include <optional>

#include "util/async/clock.hpp"

namespace exchange::custom::gateway {

// Nothing when admitted; otherwise the whole milliseconds to wait.
using Refusal = std::optional<std::uint64_t>;

class PreviewThrottle {
 public:
  static constexpr std::uint64_t kCapacity = 1'000'000'000;  // ns
  static constexpr std::uint64_t kCost = 200'000'000;        // ns

  // Full, last refilled at `created`.
  explicit PreviewThrottle(util::async::Clock::time_point created) : last_(created) {}

  // Brings the credit up to `now` (kept whether or not admitted), then takes one preview's cost,
  // or refuses with the milliseconds, rounded up, until one would be admitted.
  Refusal admit(util::async::Clock::time_point now);

 private:
  std::uint64_t tokens_ = kCapacity;
  util::async::Clock::time_point last_;
};

}  // namespace exchange::custom::gateway
