#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace util::async {

namespace detail {
class WaitQueue;
}

// An asynchronous mutex: coroutines wait for it without blocking a thread, and get it strictly in
// the order in which they asked (an unlock hands it to the first waiter). A waiter that is
// cancelled leaves the queue and never holds the lock; one that was already handed the lock when
// its cancellation came resumes holding it and gives it back through its guard.
class AsyncMutex {
 public:
  // Holds the lock until destroyed or `unlock`ed; moving passes the lock on.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::WaitQueue> queue);
    std::shared_ptr<detail::WaitQueue> queue_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Waiters still queued resume with `operation_aborted`. No guard may outlive the mutex's users.
  ~AsyncMutex();

  // Waits for the lock. Throws `operation_aborted` when cancelled while waiting.
  boost::asio::awaitable<Guard> lock();

  // The lock at once, or nothing when it is held or others are already waiting for it.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::WaitQueue> queue_;
};

}  // namespace util::async
