#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/async/watch.hpp"

namespace agent::process {

// The generation a child belongs to: a new value sent, or the channel gone, means the child is no
// longer wanted. Callers without such a need keep a private channel that never changes.
using Generation = util::async::Watch<std::uint64_t>::Receiver;

// True when the child of this generation is no longer wanted.
bool superseded(const Generation& generation);

// The pause registry of agent children: at most one registered child at a time; pausing kills it
// and keeps new registered children from starting until resumed.
class ProcessGroups {
 public:
  ProcessGroups() : wakeup_(0) {}

  // Sets `paused`, wakes every waiter, then kills the registered child's whole process group.
  void pause();
  void resume();
  // Clears `paused` only when the generation is still current, checked before and after; true
  // when the agent was resumed.
  bool resume_if_current(const Generation& generation);
  std::optional<pid_t> current_pid() const;
  bool paused() const { return paused_.load(); }

  // A receiver that wakes at the next `pause`, counted from the moment it is made.
  util::async::Watch<std::uint64_t>::Receiver waiter() const { return wakeup_.subscribe(); }

  // The runner's registration steps, under `state`.
  std::unique_lock<std::mutex> lock_state() const { return std::unique_lock(mutex_); }
  std::optional<pid_t>& current(const std::unique_lock<std::mutex>&) { return current_; }

 private:
  mutable std::mutex mutex_;
  std::optional<pid_t> current_;  // under `mutex_`
  util::async::Watch<std::uint64_t> wakeup_;
  std::atomic<bool> paused_{false};
};

}  // namespace agent::process
