/*
 * Pins down how a run scope gates the asynchronous steps of an agent run: a step runs only while
 * the scope is active, and revoking ends the wait with an error instead of the step's result. The
 * tests wrap a step in while_active, drive an io_context by hand with settle, and read a probe
 * that holds the step's progress and result. Copies of a scope share their state, so revoking the
 * test's own copy reaches the one inside the coroutine. The last test uses extra threads, since
 * there revoke has to meet a step in mid-resumption.
 */
#include "agent/run_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <thread>

#include "util/support/coroutines.hpp"

namespace {

using agent::run_scope::RunScope;
using util_test::settle;
using util_test::Started;

// For parked_step, polls is 1 once the step has started and 2 if it ever got past its timer. An
// empty result means while_active has not returned yet.
struct StepProbe {
  int polls = 0;
  std::optional<util::Result<int>> result;
};

// A step that counts how often it was resumed and then waits on a timer that the test never lets
// fire.
boost::asio::awaitable<util::Result<int>> parked_step(StepProbe& probe) {
  ++probe.polls;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  ++probe.polls;
  co_return 7;
}

boost::asio::awaitable<void> wrap(RunScope scope, boost::asio::awaitable<util::Result<int>> step,
                                  StepProbe& probe) {
  probe.result.emplace(co_await scope.while_active(std::move(step)));
}

TEST(RunScope, ARevokedScopeNeverStartsTheStep) {
  boost::asio::io_context context;
  RunScope scope(3);
  scope.revoke();
  scope.revoke();  // harmless
  EXPECT_FALSE(scope.is_active());
  EXPECT_EQ(scope.generation, 3u);
  StepProbe probe;
  // parked_step is called here, but an awaitable runs no code until it is awaited, so polls stays
  // 0 unless while_active starts it.
  Started run(context, wrap(scope, parked_step(probe), probe));
  settle(context);
  ASSERT_TRUE(probe.result.has_value());
  EXPECT_EQ(probe.result->error(), "Agent run has ended");
  EXPECT_EQ(probe.polls, 0);
}

TEST(RunScope, CancelledWaitsForRevocationAndIsImmediateAfterIt) {
  boost::asio::io_context context;
  RunScope scope(0);
  Started waiter(context, scope.cancelled());
  settle(context);
  EXPECT_FALSE(waiter.outcome().done);
  scope.revoke();
  settle(context);
  EXPECT_TRUE(waiter.outcome().succeeded());
  // A waiter that arrives after the revocation must finish too, not only one that was already
  // waiting.
  Started late(context, scope.cancelled());
  settle(context);
  EXPECT_TRUE(late.outcome().succeeded());
}

TEST(RunScope, StepResultsPassThroughUnchanged) {
  boost::asio::io_context context;
  RunScope scope(0);
  StepProbe ok, failed;
  auto succeed = []() -> boost::asio::awaitable<util::Result<int>> { co_return 42; };
  auto refuse = []() -> boost::asio::awaitable<util::Result<int>> {
    co_return util::fail("Tool refused");
  };
  Started a(context, wrap(scope, succeed(), ok));
  Started b(context, wrap(scope, refuse(), failed));
  settle(context);
  EXPECT_EQ(ok.result, util::Result<int>(42));
  ASSERT_TRUE(failed.result.has_value());
  EXPECT_EQ(failed.result->error(), "Tool refused");
  EXPECT_TRUE(scope.is_active());
}

TEST(RunScope, RevokingAbandonsAWaitingStepWhichIsNeverResumed) {
  boost::asio::io_context context;
  RunScope scope(0);
  StepProbe probe;
  Started run(context, wrap(scope, parked_step(probe), probe));
  settle(context);
  EXPECT_EQ(probe.polls, 1);
  EXPECT_FALSE(probe.result.has_value());
  scope.revoke();
  settle(context);
  ASSERT_TRUE(probe.result.has_value());
  EXPECT_EQ(probe.result->error(), "Agent run has ended");
  // Still 1: the step was dropped at its timer and never reached the second increment.
  EXPECT_EQ(probe.polls, 1);
  EXPECT_TRUE(run.outcome().succeeded());
}

TEST(RunScope, CancellingTheCallerAbandonsTheStep) {
  boost::asio::io_context context;
  RunScope scope(0);
  StepProbe probe;
  Started run(context, wrap(scope, parked_step(probe), probe));
  settle(context);
  run.cancel();
  settle(context);
  EXPECT_TRUE(run.outcome().aborted());
  EXPECT_EQ(probe.polls, 1);
  // A pending timer wait would count as outstanding work and keep the context from stopping, so
  // this shows that the hour-long wait is gone.
  EXPECT_TRUE(context.stopped());  // nothing is left waiting
}

// `revoke` from another thread while the step is inside a resumption returns only after that
// resumption has ended, and the step does not run again.
TEST(RunScope, RevokeWaitsForTheStepInProgress) {
  boost::asio::io_context context;
  RunScope scope(0);
  std::latch entered(1), release(1);
  std::atomic<bool> poll_over{false}, revoke_saw_poll_over{false};
  StepProbe probe;
  // Parameters are copied into the coroutine frame, while captures would stay in the lambda
  // object, so the step gets its pointers as arguments.
  auto step = [](std::latch* entered, std::latch* release, std::atomic<bool>* poll_over,
                 StepProbe* probe) -> boost::asio::awaitable<util::Result<int>> {
    entered->count_down();
    release->wait();
    *poll_over = true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++probe->polls;
    co_return 1;
  };
  Started run(context, wrap(scope, step(&entered, &release, &poll_over, &probe), probe));
  // The step blocks its thread on release, so the context is polled on a thread of its own and the
  // test can go on.
  std::thread loop([&] { context.poll(); });
  entered.wait();
  std::thread revoker([&] {
    scope.revoke();
    // A revoke that returned while the step was still blocked could read false here.
    revoke_saw_poll_over = poll_over.load();
  });
  release.count_down();
  revoker.join();
  loop.join();
  EXPECT_TRUE(revoke_saw_poll_over);
  settle(context);
  ASSERT_TRUE(probe.result.has_value());
  EXPECT_EQ(probe.result->error(), "Agent run has ended");
  // This step counts only after its timer, so 0 means it was not resumed.
  EXPECT_EQ(probe.polls, 0);
}

}  // namespace
