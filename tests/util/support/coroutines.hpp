#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace util_test {

// How a coroutine started by `start` ended.
struct Outcome {
  bool done = false;
  std::exception_ptr error;

  bool succeeded() const { return done && !error; }
  bool aborted() const {
    if (!done || !error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// A coroutine on a single-threaded io_context that the test drives with `settle`, optionally
// cancellable through `cancel`.
class Started {
 public:
  Started(boost::asio::io_context& context, boost::asio::awaitable<void> task)
      : signal_(std::make_unique<boost::asio::cancellation_signal>()),
        outcome_(std::make_shared<Outcome>()) {
    boost::asio::co_spawn(context, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              signal_->slot(), [outcome = outcome_](std::exception_ptr error) {
                                outcome->done = true;
                                outcome->error = error;
                              }));
  }

  void cancel() { signal_->emit(boost::asio::cancellation_type::terminal); }
  const Outcome& outcome() const { return *outcome_; }

 private:
  std::unique_ptr<boost::asio::cancellation_signal> signal_;
  std::shared_ptr<Outcome> outcome_;
};

// Awaits `task` and keeps its value in `*out`. A test that starts a task to watch its result
// arrive passes the task and the place for the value here instead of capturing them in a lambda
// coroutine, whose closure would die before the task ends.
template <typename T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// Runs one coroutine to its end on a fresh single-threaded context and gives its value (or throws
// its exception).
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  context.run();
  return std::move(*out);
}

// Runs a task on `context` until it ends (real time, at most `limit`), returning its value. The
// context is run in short slices, so that work the task left behind does not keep it going.
template <typename T>
T run_within(boost::asio::io_context& context, boost::asio::awaitable<T> task,
             std::chrono::seconds limit) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (!done && std::chrono::steady_clock::now() < deadline)
    context.run_for(std::chrono::milliseconds(5));
  if (!done) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// Runs every handler that is ready, and those they make ready, until none is left.
inline void settle(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

}  // namespace util_test
