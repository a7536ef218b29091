#pragma once

// The Make lane's lifecycle as the exchange connection, the agent control and the shutdown see it.
// The connection latches the lane when the connection is lost or the device credential is
// refused: publication stops, the lane's epoch advances and the pricing pool pauses. Before the
// application quits or installs an update, the shutdown withdraws the lane's quotes through it.
// Holders keep only a non-owning reference, set once by the set-up step.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace agent {

class MakerLifecycle {
 public:
  virtual ~MakerLifecycle() = default;
  // Latches the Make lane; returns at once, never waits on the connection task.
  virtual void latch() = 0;
  // The lane's epoch: a counter every latch advances. A lane that keeps none answers nothing, so a
  // resume never passes its check that no STOP came in between.
  virtual std::optional<std::uint64_t> epoch() const { return std::nullopt; }

  // The operations of a shutdown. A lane that does not provide one never claims it succeeded:
  // withdrawing, recording the override and waiting for idle fail, and no expiry is known.

  // Latches the lane and withdraws all its quotes, each attempt bounded by the lane itself.
  virtual boost::asio::awaitable<util::Status> quiesce() {
    co_return util::fail("Quotes may still be live: Retry withdraw.");
  }
  // Writes the withdrawal-pending marker of the bound account.
  virtual util::Status persist_override() {
    return util::fail("Could not persist withdrawal warning");
  }
  // The latest expiry of the maker's live quotes as a UTC time of day ("09:05:07 UTC").
  virtual std::optional<std::string> last_expiry() { return std::nullopt; }
  // Waits (bounded) until no maker withdrawal is in flight.
  virtual boost::asio::awaitable<util::Status> wait_idle() {
    co_return util::fail("A maker withdrawal is still in flight; installation was not started");
  }
};

// The lock-protected slot for that reference.
class MakerLifecycleSlot {
 public:
  void set(std::weak_ptr<MakerLifecycle> lifecycle) {
    const std::lock_guard lock(mutex_);
    lifecycle_ = std::move(lifecycle);
  }

  // The lane, when one is set and still alive, taken under the slot's lock.
  std::shared_ptr<MakerLifecycle> get() const {
    const std::lock_guard lock(mutex_);
    return lifecycle_.lock();
  }

  // Latches the lane when one is set and still alive; the slot's lock is released first.
  void latch() const {
    if (auto lifecycle = get()) lifecycle->latch();
  }

  // The lane's epoch, read while the slot's lock is held; none without a lane.
  std::optional<std::uint64_t> epoch() const {
    const std::lock_guard lock(mutex_);
    auto lifecycle = lifecycle_.lock();
    return lifecycle ? lifecycle->epoch() : std::nullopt;
  }

  // The lane's last known expiry, asked while the slot's lock is held; none without a lane.
  std::optional<std::string> last_expiry() const {
    const std::lock_guard lock(mutex_);
    auto lifecycle = lifecycle_.lock();
    return lifecycle ? lifecycle->last_expiry() : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<MakerLifecycle> lifecycle_;
};

}  // namespace agent
