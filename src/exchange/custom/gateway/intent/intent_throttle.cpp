/*
 * Spaces intents by keeping a single time point, before which admit refuses; admit and defer both
 * move it.
 */
#include "exchange/custom/gateway/intent/intent_throttle.hpp"

#include <algorithm>
#include <chrono>

namespace exchange::custom::gateway::intent {

Refusal IntentThrottle::admit(util::async::Clock::time_point now) {
  if (next_ && *next_ > now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_ - now).count();
    // The cast drops fractions, so 0.4 ms left would give 0; the floor makes it 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
  }
  next_ = now + std::chrono::milliseconds(kSpacingMs);
  return std::nullopt;
}

void IntentThrottle::defer(std::uint64_t retry_after_ms, util::async::Clock::time_point now) {
  // Capping before the addition also keeps a huge delay from overflowing the time point.
  next_ = now + std::chrono::milliseconds(std::min(retry_after_ms, kLongestDelayMs));
}

}  // namespace exchange::custom::gateway::intent
