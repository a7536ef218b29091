/*
 * Owns a running task through its shared state: dropping or replacing the handle requests
 * cancellation without waiting for the task to unwind.
 */
#include "util/async/task.hpp"

#include <boost/asio/post.hpp>

#include "util/async/detail/task_state.hpp"

namespace util::async {

Task::Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

Task::Task(Task&&) noexcept = default;

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Task::~Task() { cancel(); }

void Task::cancel() {
  if (!state_) return;
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    // Copied under the lock because the strand is cleared when the task ends.
    strand = state_->strand;
  }
  // The signal belongs to the task's strand; it is emitted there, and only while the task runs.
  boost::asio::post(strand, [state = state_] {
    {
      // The task may have ended while this handler was queued, so the flag is checked again on the
      // strand.
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
    }
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

boost::asio::awaitable<void> Task::wait() const {
  if (!state_) co_return;
  // Keeps the state alive if the handle is moved or destroyed during the wait.
  auto state = state_;
  co_await detail::WaitQueue::wait_until(state, [&] { return state->finished; });
}

}  // namespace util::async
