/*
 * Pauses and resumes agent children through a flag, a wake-up channel and a mutex-guarded process
 * id.
 */
#include "agent/process/groups.hpp"

#include <csignal>

namespace agent::process {

bool superseded(const Generation& generation) {
  return generation.has_changed() || generation.is_closed();
}

void ProcessGroups::pause() {
  // Set before the lock is taken: a start in progress either sees the flag or has registered its
  // child once the lock is free.
  paused_ = true;
  wakeup_.send(wakeup_.version() + 1);
  std::lock_guard lock(mutex_);
  if (current_) ::kill(-*current_, SIGKILL);
}

void ProcessGroups::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

bool ProcessGroups::resume_if_current(const Generation& generation) {
  std::lock_guard lock(mutex_);
  if (superseded(generation)) return false;
  paused_ = false;
  if (!superseded(generation)) return true;
  paused_ = true;
  return false;
}

std::optional<pid_t> ProcessGroups::current_pid() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace agent::process
