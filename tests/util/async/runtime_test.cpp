#include "util/async/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/async/watch.hpp"

namespace {

using namespace std::chrono_literals;
using util::async::Runtime;

boost::asio::awaitable<int> answer() { co_return 42; }

boost::asio::awaitable<int> refuse() {
  throw std::runtime_error("refused");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheValueOrThrowsTheError) {
  Runtime runtime;
  EXPECT_GE(runtime.worker_count(), 2u);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  EXPECT_THROW(runtime.block_on(refuse()), std::runtime_error);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnTheCaller) {
  Runtime runtime({.workers = 2, .blocking_threads = 1});
  auto task = [](Runtime* runtime) -> boost::asio::awaitable<std::string> {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto on_worker = co_await runtime->blocking([runtime] {
      return runtime->strand()
          .target<boost::asio::strand<boost::asio::io_context::executor_type>>()
          ->get_inner_executor()
          .running_in_this_thread();
    });
    EXPECT_FALSE(on_worker);
    EXPECT_TRUE(executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()
                    ->running_in_this_thread());
    co_await runtime->blocking([] { throw std::invalid_argument("failed in the pool"); });
    co_return "not reached";
  };
  EXPECT_THROW(runtime.block_on(task(&runtime)), std::invalid_argument);
}

// A caller given up while its blocking work runs (the losing side of a race, a latch abandoning an
// action): the work runs to its end and the caller resumes after it. The give-up and the end of the
// work meet at every distance, many times over: neither may reach the pool once the call is over.
TEST(Runtime, ACallerCancelledDuringBlockingWorkResumesWhenTheWorkEnds) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  auto race = [](Runtime* runtime, std::chrono::microseconds work,
                 std::chrono::microseconds patience) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    bool finished = false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
    (void)co_await (runtime->blocking([&finished, work] {
      std::this_thread::sleep_for(work);
      finished = true;
    }) || timer.async_wait(boost::asio::use_awaitable));
    co_return finished;
  };
  for (int round = 0; round < 3000; ++round) {
    const auto work = std::chrono::microseconds(round % 7 * 30);
    const auto patience = std::chrono::microseconds(round % 11 * 20);
    ASSERT_TRUE(runtime.block_on(race(&runtime, work, patience))) << "round " << round;
  }
  const auto [work_ended, winner] = runtime.block_on([](Runtime* runtime) -> boost::asio::awaitable<std::pair<bool, std::size_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    bool finished = false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto raced = co_await (runtime->blocking([&finished] {
      std::this_thread::sleep_for(300ms);
      finished = true;
    }) || timer.async_wait(boost::asio::use_awaitable));
    co_return std::pair{finished, raced.index()};
  }(&runtime));
  EXPECT_TRUE(work_ended);
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(runtime.block_on(runtime.blocking([] { return 7; })), 7);  // the pool still serves
}

// Waits for a change that never comes; reports whether it was cancelled.
boost::asio::awaitable<void> wait_forever(util::async::Watch<int>::Receiver receiver,
                                          std::shared_ptr<std::promise<bool>> cancelled) {
  try {
    co_await receiver.changed();
    cancelled->set_value(false);
  } catch (const boost::system::system_error& e) {
    cancelled->set_value(e.code() == boost::asio::error::operation_aborted);
  }
}

TEST(Runtime, ATaskIsCancelledWhenItsHandleGoesOrWhenAsked) {
  Runtime runtime;
  util::async::Watch<int> never(0);

  auto dropped = std::make_shared<std::promise<bool>>();
  auto dropped_result = dropped->get_future();
  { auto task = runtime.spawn(wait_forever(never.subscribe(), dropped)); }
  ASSERT_EQ(dropped_result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(dropped_result.get());

  auto asked = std::make_shared<std::promise<bool>>();
  auto asked_result = asked->get_future();
  auto task = runtime.spawn(wait_forever(never.subscribe(), asked));
  EXPECT_FALSE(task.finished());
  task.cancel();
  runtime.block_on(task.wait());
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(asked_result.get());
}

TEST(Runtime, StopCancelsEveryTaskAndJoinsPromptly) {
  util::async::Watch<int> never(0);
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto result = cancelled->get_future();
  const auto started = std::chrono::steady_clock::now();
  {
    Runtime runtime({.shutdown_grace = 10s});
    auto task = runtime.spawn(wait_forever(never.subscribe(), cancelled));
    runtime.stop();
    EXPECT_TRUE(task.finished());
    // A stopped runtime starts nothing.
    EXPECT_THROW(runtime.block_on(answer()), boost::system::system_error);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // well inside the grace period
  EXPECT_TRUE(result.get());
}

// Where a spawned task began: on the spawning thread before `spawn` had returned, or elsewhere.
struct Start {
  std::atomic<bool> spawned{false};
  std::atomic<bool> inside_the_spawner{false};
  std::thread::id spawner;
};

boost::asio::awaitable<void> note_start(Start* start) {
  start->inside_the_spawner = std::this_thread::get_id() == start->spawner && !start->spawned;
  co_return;
}

boost::asio::awaitable<void> spawn_child(Runtime* runtime, Start* start) {
  start->spawner = std::this_thread::get_id();
  auto child = runtime->spawn(note_start(start));
  start->spawned = true;
  co_await child.wait();
}

// A task spawned from a worker thread starts from its strand's queue, never inside the call that
// spawned it (where it would run under whatever the caller holds).
TEST(Runtime, ATaskSpawnedOnAWorkerNeverStartsInsideTheSpawningCall) {
  Runtime runtime({.workers = 2});
  for (int i = 0; i < 20; ++i) {
    Start start;
    runtime.block_on(spawn_child(&runtime, &start));
    EXPECT_FALSE(start.inside_the_spawner) << "spawn " << i;
  }
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  Runtime runtime;
  auto nested = [](Runtime* runtime) -> boost::asio::awaitable<bool> {
    try {
      runtime->block_on(answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(runtime.block_on(nested(&runtime)));
}

}  // namespace
