#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/async/task.hpp"

namespace util::async {

struct RuntimeOptions {
  // Threads that run tasks; 0 means one per hardware thread. Never fewer than 2.
  std::size_t workers = 0;
  // Threads of the pool for blocking work (file locks that wait, name resolution, dialogs).
  std::size_t blocking_threads = 8;
  // How long shutdown waits for cancelled tasks to unwind before it stops the threads.
  std::chrono::milliseconds shutdown_grace{2000};
};

// The program's asynchronous runtime: one io_context run by several worker threads, and a separate
// pool for blocking work.
//
// The rule every user keeps: nothing runs on the bare io_context, whose handlers any worker thread
// may run at the same moment. A coroutine, the `||` races inside it, the coroutines it co_spawns
// and the I/O objects and timers it uses all live on one strand, so that no two threads ever touch
// one coroutine (or its cancellation state) at once: Asio's cancellation is not thread-safe. The
// runtime hands out only strands: `spawn` starts each task on a strand of its own, and `strand`
// gives one to whatever starts outside a task. Inside a coroutine, I/O objects and child coroutines
// take `co_await this_coro::executor`. Work handed to another executor (the blocking pool) crosses
// with no cancellation slot, as `blocking` does: Boost 1.81's co_spawn can deliver a cancellation
// that crosses executors to a signal already gone.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops (see `stop`).
  ~Runtime();

  // A new strand of the io_context, for a coroutine started outside a task (co_spawn) and the I/O
  // objects it alone uses. Each call gives a strand of its own.
  boost::asio::any_io_executor strand() const;

  std::size_t worker_count() const;

  // Starts a task on a strand of its own. It begins from that strand's queue, never inside this
  // call. The returned handle owns it; the runtime also cancels it at shutdown.
  Task spawn(boost::asio::awaitable<void> task);

  // Runs a task to its end from a thread that is not one of the runtime's (the main thread) and
  // returns its value or throws its exception. A runtime that is shutting down gives
  // `operation_aborted`. Called on a runtime thread it throws std::logic_error.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_to_end(std::move(task));
    } else {
      std::optional<T> result;
      run_to_end(store(std::move(task), result));
      return std::move(*result);
    }
  }

  // Runs `work` on the blocking pool and resumes the calling coroutine, on its own executor, with
  // its result or exception. Cancelling the caller does not interrupt `work`: the caller resumes
  // when it has finished.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await offload([&work] { work(); });
    } else {
      std::optional<R> result;
      co_await offload([&work, &result] { result.emplace(work()); });
      co_return std::move(*result);
    }
  }

  // Cancels every task, waits up to the grace period for them to unwind, then stops and joins the
  // worker threads and the blocking pool. Idempotent. Must not be called on a runtime thread.
  void stop();

 private:
  struct Impl;

  template <typename T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  static std::shared_ptr<detail::TaskState> launch(Impl& impl, boost::asio::awaitable<void> task,
                                                   std::function<void(std::exception_ptr)> done);
  void run_to_end(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> offload(std::function<void()> work);

  std::unique_ptr<Impl> impl_;
};

}  // namespace util::async
