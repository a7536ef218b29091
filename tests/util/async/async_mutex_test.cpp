#include "util/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "util/async/runtime.hpp"
#include "util/support/coroutines.hpp"

namespace {

using util::async::AsyncMutex;
using util_test::settle;
using util_test::Started;

// Takes the lock, notes its name, lets others run once while holding it, then gives it back.
boost::asio::awaitable<void> take_turn(AsyncMutex& mutex, std::vector<std::string>& order,
                                       std::string name) {
  auto guard = co_await mutex.lock();
  order.push_back(name);
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  boost::asio::io_context context;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<std::unique_ptr<Started>> waiters;
  for (const char* name : {"a", "b", "c"}) {
    waiters.push_back(std::make_unique<Started>(context, take_turn(mutex, order, name)));
    settle(context);  // queued before the next one asks
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock());

  held->unlock();
  // A latecomer that asks after the unlock still queues behind the waiters.
  waiters.push_back(std::make_unique<Started>(context, take_turn(mutex, order, "late")));
  EXPECT_FALSE(mutex.try_lock());
  settle(context);

  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "late"}));
  for (const auto& waiter : waiters) EXPECT_TRUE(waiter->outcome().succeeded());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndNeverHoldsTheLock) {
  boost::asio::io_context context;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  Started first(context, take_turn(mutex, order, "first"));
  Started cancelled(context, take_turn(mutex, order, "cancelled"));
  Started last(context, take_turn(mutex, order, "last"));
  settle(context);

  cancelled.cancel();
  settle(context);
  EXPECT_TRUE(cancelled.outcome().aborted());

  held.reset();
  settle(context);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ACancellationThatComesAfterTheHandOverGivesTheLockBack) {
  boost::asio::io_context context;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  Started waiter(context, take_turn(mutex, order, "waiter"));
  settle(context);

  held.reset();     // the lock is handed to the waiter, which has not resumed yet
  waiter.cancel();  // too late to leave the queue
  settle(context);

  // The waiter either ran its turn or stopped at its next wait; either way the lock is free.
  EXPECT_TRUE(waiter.outcome().done);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, DestroyingTheMutexReleasesItsWaiters) {
  boost::asio::io_context context;
  auto mutex = std::make_unique<AsyncMutex>();
  std::vector<std::string> order;
  auto held = mutex->try_lock();
  Started stranded(context, take_turn(*mutex, order, "stranded"));
  settle(context);

  mutex.reset();
  settle(context);
  EXPECT_TRUE(stranded.outcome().aborted());
  EXPECT_TRUE(order.empty());
  held.reset();  // a guard that outlives its mutex gives back nothing harmful
}

TEST(AsyncMutex, ExcludesTasksOnManyThreads) {
  util::async::Runtime runtime({.workers = 4});
  AsyncMutex mutex;
  long counter = 0;  // guarded by the mutex only
  std::vector<util::async::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn([](AsyncMutex& m, long& value) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await m.lock();
        const long before = value;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        value = before + 1;
      }
    }(mutex, counter)));
  }
  for (auto& task : tasks) runtime.block_on(task.wait());
  EXPECT_EQ(counter, 8 * 500);
}

}  // namespace
