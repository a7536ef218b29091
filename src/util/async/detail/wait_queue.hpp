#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace util::async::detail {

// Coroutines parked until their owner wakes them, first in, first out. The owner keeps its own
// state under `mutex` as well, so that a check and a park are one step. A parked coroutine resumes
// on its own executor, never inside the waker's call; a cancellation (per-operation cancellation
// slot) takes it out of the queue and resumes it with `operation_aborted`.
class WaitQueue {
 public:
  WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  std::mutex mutex;

  // Parks the calling coroutine, unless `ready()` (called with `mutex` held) answers true, in which
  // case it resumes at once. Completes when woken; throws `operation_aborted` when cancelled or
  // woken with that error.
  static boost::asio::awaitable<void> park(std::shared_ptr<WaitQueue> queue,
                                           std::function<bool()> ready);

  // Parks until `ready()` answers true, checking it again after every wake-up.
  static boost::asio::awaitable<void> wait_until(std::shared_ptr<WaitQueue> queue,
                                                 std::function<bool()> ready);

  // The calls below need `mutex` held.
  bool empty() const;
  // Resumes the longest-waiting coroutine with `error`; false when none waits.
  bool wake_one(boost::system::error_code error = {});
  // Resumes every waiting coroutine with `error`.
  void wake_all(boost::system::error_code error = {});

  struct Parked;  // one parked coroutine (defined where it is made)

  // Takes the coroutine out of the queue without resuming it (locks `mutex` itself); nothing when
  // it is no longer there.
  std::unique_ptr<Parked> take(std::uint64_t id);

 private:
  std::unique_ptr<Parked> extract(std::uint64_t id);  // needs `mutex` held
  void remove(std::uint64_t id);

  std::deque<std::unique_ptr<Parked>> parked_;
  std::uint64_t next_id_ = 0;
};

}  // namespace util::async::detail
