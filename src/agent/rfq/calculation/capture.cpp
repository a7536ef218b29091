/*
 * Keeps the byte count in an atomic and the text and exit record under one mutex, so `captured()`
 * copies a consistent pair even while chunks still arrive.
 */
#include "agent/rfq/calculation/capture.hpp"

namespace agent::rfq::calculation {

void Capture::feed(int stream, std::string_view chunk) {
  std::uint64_t before = total_.load();
  std::uint64_t after = 0;
  do {
    // The sum saturates instead of wrapping, so the total cannot fall back below the limit.
    after = before > UINT64_MAX - chunk.size() ? UINT64_MAX : before + chunk.size();
  } while (!total_.compare_exchange_weak(before, after));
  // The chunk that crosses the limit is counted but not stored.
  if (after > limit_) {
    if (registry_) registry_->pause();
    return;
  }
  if (stream != 0) return;
  std::lock_guard lock(mutex_);
  captured_.stdout_bytes.append(chunk);
}

void Capture::exited(const process::ExitStatus& status) {
  std::lock_guard lock(mutex_);
  captured_.exited = true;
  captured_.status = status;
}

Captured Capture::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

}  // namespace agent::rfq::calculation
