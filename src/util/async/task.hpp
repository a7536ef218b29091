#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace util::async {

class Runtime;

namespace detail {
struct TaskState;
}

// The handle of a task spawned on the runtime; the task belongs to whoever holds it. Destroying
// the handle (or `cancel`) cancels the task: its current wait throws `operation_aborted` and it
// unwinds on its own executor.
class [[nodiscard]] Task {
 public:
  Task() = default;
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Asks the task to stop at its current or next wait. Does not wait for it.
  void cancel();

  // True once the task has run to its end (normally, by an exception or by cancellation).
  bool finished() const;

  // Waits until the task has ended; does not cancel it. Throws `operation_aborted` when the waiting
  // coroutine is cancelled.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState> state);
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace util::async
