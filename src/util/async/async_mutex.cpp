#include "util/async/async_mutex.hpp"

#include <boost/asio/error.hpp>

#include "util/async/detail/wait_queue.hpp"

namespace util::async {
namespace {

// The lock's state lives beside the wait queue, under its mutex. A queue whose lock is free has no
// waiters: an unlock hands the lock to the first waiter rather than freeing it.
struct LockedQueue : detail::WaitQueue {
  bool locked = false;
};

LockedQueue& state(const std::shared_ptr<detail::WaitQueue>& queue) {
  return static_cast<LockedQueue&>(*queue);
}

void release(const std::shared_ptr<detail::WaitQueue>& queue) {
  std::lock_guard lock(queue->mutex);
  if (!queue->wake_one()) state(queue).locked = false;
}

}  // namespace

AsyncMutex::AsyncMutex() : queue_(std::make_shared<LockedQueue>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(queue_->mutex);
  queue_->wake_all(boost::asio::error::operation_aborted);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(queue_->mutex);
  if (state(queue_).locked) return std::nullopt;
  state(queue_).locked = true;
  return Guard(queue_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto queue = queue_;
  // Either the lock is free now (taken here) or the waiter is queued and resumes owning it.
  co_await detail::WaitQueue::park(queue, [&queue] {
    if (state(queue).locked) return false;
    state(queue).locked = true;
    return true;
  });
  co_return Guard(std::move(queue));
}

AsyncMutex::Guard::Guard(std::shared_ptr<detail::WaitQueue> queue) : queue_(std::move(queue)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (queue_) release(std::exchange(queue_, nullptr));
}

}  // namespace util::async
