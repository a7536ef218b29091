#pragma once

// The client's own limit on intents: one every 6 seconds, or later when the exchange asks (at most
// 24 hours).

#include <cstdint>
#include <optional>

#include "exchange/custom/gateway/preview_throttle.hpp"
#include "util/async/clock.hpp"

namespace exchange::custom::gateway::intent {

class IntentThrottle {
 public:
  static constexpr std::uint64_t kSpacingMs = 6'000;
  static constexpr std::uint64_t kLongestDelayMs = 86'400'000;

  // Refuses before `next` with the whole milliseconds left (at least 1); otherwise admits and
  // moves `next` 6 seconds past `now`.
  Refusal admit(util::async::Clock::time_point now);

  // The exchange asked for a pause: `next` becomes `now` plus the delay (at most 24 hours),
  // replacing whatever it was.
  void defer(std::uint64_t retry_after_ms, util::async::Clock::time_point now);

 private:
  std::optional<util::async::Clock::time_point> next_;
};

}  // namespace exchange::custom::gateway::intent
