#include "util/async/runtime.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/async/detail/task_state.hpp"

namespace util::async {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : grace(options.shutdown_grace),
        pool(std::max<std::size_t>(options.blocking_threads, 1)),
        work(asio::make_work_guard(context)) {}

  bool on_runtime_thread() {
    return context.get_executor().running_in_this_thread() ||
           pool.get_executor().running_in_this_thread();
  }

  std::chrono::milliseconds grace;
  asio::io_context context;
  asio::thread_pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable idle;  // signalled when a task ends
  std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> tasks;
  bool stopping = false;
};

namespace {

std::size_t worker_count_for(std::size_t requested) {
  const std::size_t count = requested != 0 ? requested : std::thread::hardware_concurrency();
  return std::max<std::size_t>(count, 2);
}

// Marks the task ended and lets go of its strand, so that a handle kept longer than the runtime
// holds nothing of the io_context.
void finish(detail::TaskState& state) {
  std::lock_guard lock(state.mutex);
  state.finished = true;
  state.strand = {};
  state.wake_all();
}

}  // namespace

// Starts `task` on a new strand; `done` receives its end (null on success). Registered with the
// runtime until it ends.
std::shared_ptr<detail::TaskState> Runtime::launch(Impl& impl, asio::awaitable<void> task,
                                                   std::function<void(std::exception_ptr)> done) {
  auto state = std::make_shared<detail::TaskState>();
  state->strand = asio::make_strand(impl.context);
  const asio::any_io_executor strand = state->strand;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopping) {
      finish(*state);
      if (done)
        done(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
      return state;
    }
    impl.tasks.emplace(state.get(), state);
  }
  // The task starts from the strand's queue, never inside the caller: spawned from a worker
  // thread, co_spawn would otherwise run the task's first steps at once, in the caller's stack and
  // under whatever locks the caller holds. A cancellation, posted to the same strand, comes after.
  asio::post(strand, [&impl, strand, state, task = std::move(task),
                      done = std::move(done)]() mutable {
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(
            state->signal.slot(), [&impl, state, done = std::move(done)](std::exception_ptr error) {
              // A task's own failure ends only that task; it never reaches the worker loop.
              finish(*state);
              if (done) done(error);
              std::lock_guard lock(impl.mutex);
              impl.tasks.erase(state.get());
              impl.idle.notify_all();
            }));
  });
  return state;
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  const std::size_t count = worker_count_for(options.workers);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->context.run();
          return;
        } catch (...) {
          // A handler outside our tasks failed; the other work goes on.
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::strand() const { return asio::make_strand(impl_->context); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

Task Runtime::spawn(asio::awaitable<void> task) {
  return Task(launch(*impl_, std::move(task), nullptr));
}

void Runtime::run_to_end(asio::awaitable<void> task) {
  if (impl_->on_runtime_thread()) {
    throw std::logic_error("block_on was called on a runtime thread, which would block it.");
  }
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> ended = promise->get_future();
  Task handle(launch(*impl_, std::move(task), [promise](std::exception_ptr error) {
    if (error) {
      promise->set_exception(error);
    } else {
      promise->set_value();
    }
  }));
  ended.get();
}

asio::awaitable<void> Runtime::offload(std::function<void()> work) {
  // The caller's cancellation is kept away from the pooled coroutine (an empty slot): the work
  // cannot be interrupted anyway, and a cancellation carried over to the pool either lands after
  // the call is over, on a handler already gone, or makes the pool coroutine throw where nothing
  // catches it, ending the process. The caller resumes when the work has finished.
  co_await asio::co_spawn(
      impl_->pool.get_executor(),
      [work = std::move(work)]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

void Runtime::stop() {
  std::vector<std::shared_ptr<detail::TaskState>> running;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    if (impl_->on_runtime_thread()) {
      throw std::logic_error("The runtime was shut down from one of its own threads.");
    }
    impl_->stopping = true;
    for (const auto& [key, state] : impl_->tasks) running.push_back(state);
  }
  for (auto& state : running) {
    Task handle(std::move(state));  // cancels the task as it goes
  }
  {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait_for(lock, impl_->grace, [this] { return impl_->tasks.empty(); });
  }
  impl_->work.reset();
  impl_->context.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->pool.stop();
  impl_->pool.join();
  // Tasks that did not unwind in time never resume; their handles must not reach the strands.
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, state] : impl_->tasks) finish(*state);
}

}  // namespace util::async
