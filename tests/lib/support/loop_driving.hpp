#pragma once

// Driving a background loop from a test: waiting for what it does, and moving its manual clock
// one second at a time.

#include <chrono>
#include <functional>
#include <thread>

#include "util/async/clock.hpp"

namespace lib_test {

// Waits up to 5 s for `done`; then gives the loop a moment more to do anything else.
inline bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  return done();
}

// Moves the clock `n` seconds, one at a time, letting the loop see each tick.
inline void tick_seconds(util::async::ManualClock& clock, int n) {
  using namespace std::chrono_literals;
  for (int i = 0; i < n; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(15ms);
  }
}

}  // namespace lib_test
