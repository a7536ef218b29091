#pragma once

// What a raced action and the routing that races it agree on: the approval of a quote marks the
// moment its mutation is about to be journaled, and from then on a wake of the epoch channel
// without a new epoch no longer abandons it; the routing marks a decision to abandon, and from
// then on the approval journals nothing. Whichever comes first wins.

#include <mutex>

namespace lane_b::make {

class RaceMarker {
 public:
  // The action is about to journal its mutation: false once the routing has given it up.
  bool journal() {
    const std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    journaled_ = true;
    return true;
  }
  // The routing gives the action up on a wake: false once the action has journaled.
  bool abandon() {
    const std::lock_guard lock(mutex_);
    if (journaled_) return false;
    abandoned_ = true;
    return true;
  }
  // Whether the routing has given the action up.
  bool abandoned() {
    const std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  std::mutex mutex_;
  bool journaled_ = false;
  bool abandoned_ = false;
};

}  // namespace lane_b::make
