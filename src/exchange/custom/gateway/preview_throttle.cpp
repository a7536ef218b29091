/*
 * Refills the bucket from the time since the last call, then charges one preview or works out the
 * wait.
 */
#include "exchange/custom/gateway/preview_throttle.hpp"

#include <algorithm>
#include <chrono>

namespace exchange::custom::gateway {

Refusal PreviewThrottle::admit(util::async::Clock::time_point now) {
  std::uint64_t elapsed = 0;
  if (now > last_) {
    elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
  }
  // tokens <= 1e9 and elapsed < 2^63: the sum cannot wrap.
  const std::uint64_t credit = tokens_ + elapsed;
  tokens_ = std::min(credit, kCapacity);
  last_ = now;
  // With 50,000,000 ns left, 150,000,000 are missing: 150 ms. One missing nanosecond still gives 1
  // ms, not 0.
  if (credit < kCost) return (kCost - tokens_ + 999'999) / 1'000'000;
  tokens_ -= kCost;
  return std::nullopt;
}

}  // namespace exchange::custom::gateway
