#pragma once

// The Make lane's lifecycle as the exchange connection sees it. The connection latches the lane
// when the connection is lost or the device credential is refused: publication stops, the lane's
// epoch advances and the pricing pool pauses. The exchange client holds only a non-owning
// reference, set once by the set-up step and shared with its connection task.

#include <memory>
#include <mutex>

namespace agent {

class MakerLifecycle {
 public:
  virtual ~MakerLifecycle() = default;
  // Latches the Make lane; returns at once, never waits on the connection task.
  virtual void latch() = 0;
};

// The lock-protected slot for that reference.
class MakerLifecycleSlot {
 public:
  void set(std::weak_ptr<MakerLifecycle> lifecycle) {
    const std::lock_guard lock(mutex_);
    lifecycle_ = std::move(lifecycle);
  }

  // Latches the lane when one is set and still alive; the slot's lock is released first.
  void latch() const {
    std::shared_ptr<MakerLifecycle> lifecycle;
    {
      const std::lock_guard lock(mutex_);
      lifecycle = lifecycle_.lock();
    }
    if (lifecycle) lifecycle->latch();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<MakerLifecycle> lifecycle_;
};

}  // namespace agent
