// The publication gate on a manual clock: syncs, Resume, latches and the guard that abandons a
// running action when the epoch moves.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "lane_b/make/lifecycle/gate.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t kAsOf = 1'767'224'400'000;

Binding binding() { return Binding{"acct", "key-1", 3, 7}; }

class GateTest : public ::testing::Test {
 protected:
  util::async::ManualClock clock;
  Gate gate{clock};

  bool completes(std::uint64_t epoch, std::int64_t as_of, std::int64_t until) {
    return gate.complete(epoch, binding(), as_of, until, clock.now()).has_value();
  }
  void synced_and_resumed() {
    ASSERT_TRUE(completes(gate.epoch(), kAsOf, kAsOf + 60'000));
    ASSERT_TRUE(gate.resume(binding(), kAsOf).has_value());
  }
};

TEST_F(GateTest, AFreshGateRefusesEverything) {
  EXPECT_FALSE(gate.enabled());
  EXPECT_FALSE(gate.ready());
  EXPECT_EQ(gate.check(1).error(), gate_refusal());
  EXPECT_EQ(gate.resume(binding(), kAsOf).error().message,
            "Make is unavailable. Check exchange access and reconciliation.");
}

TEST_F(GateTest, ASyncIsRecordedOnlyForAFullWindowInTheCurrentEpoch) {
  EXPECT_FALSE(completes(1, kAsOf, kAsOf + 59'999));
  EXPECT_FALSE(completes(1, 0, 60'000));
  EXPECT_FALSE(completes(1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(gate.complete(1, binding(), kAsOf, kAsOf + 60'000, clock.now() - 60s).has_value());
  gate.latch();
  EXPECT_FALSE(completes(1, kAsOf, kAsOf + 60'000));
  EXPECT_FALSE(gate.ready());
  EXPECT_TRUE(completes(2, kAsOf, kAsOf + 60'000));
  EXPECT_TRUE(gate.ready());
  EXPECT_FALSE(gate.enabled());  // a sync never enables publication by itself
  clock.advance(59'999ms);
  EXPECT_TRUE(gate.ready());
  clock.advance(1ms);
  EXPECT_FALSE(gate.ready());
}

TEST_F(GateTest, ResumeEnablesTheCurrentEpochOnly) {
  synced_and_resumed();
  EXPECT_TRUE(gate.enabled());
  EXPECT_TRUE(gate.check(1).has_value());
  EXPECT_FALSE(gate.check(0).has_value());
  gate.latch();
  EXPECT_FALSE(gate.enabled());
  EXPECT_FALSE(gate.check(1).has_value());
  EXPECT_FALSE(gate.check(2).has_value());
  EXPECT_FALSE(gate.resume(binding(), kAsOf).has_value());  // the sync went with the latch
  gate.latch();
  EXPECT_EQ(gate.epoch(), 3u);
}

TEST_F(GateTest, ResumeNeedsTheSameBindingWithinTheWindow) {
  ASSERT_TRUE(completes(1, kAsOf, kAsOf + 60'000));
  const Binding others[] = {{"acct", "key-2", 3, 7}, {"acct", "key-1", 4, 7}, {"acct", "key-1", 3, 8},
                            {"other", "key-1", 3, 7}};
  for (const auto& other : others) {
    EXPECT_FALSE(gate.resume(other, kAsOf).has_value()) << other.key_id;
    EXPECT_FALSE(gate.enabled());
  }
  EXPECT_FALSE(gate.resume(binding(), kAsOf + 60'000).has_value());  // the floor reached `until`
  clock.advance(60s);  // the estimate reached `until`
  EXPECT_FALSE(gate.resume(binding(), kAsOf).has_value());
  EXPECT_FALSE(gate.enabled());
}

TEST_F(GateTest, ResumeWithinTheWindowAfterSomeTime) {
  ASSERT_TRUE(completes(1, kAsOf, kAsOf + 60'000));
  clock.advance(59s);
  EXPECT_TRUE(gate.resume(binding(), kAsOf + 59'999).has_value());
  // A new sync replaces the record and leaves the flag as it was.
  EXPECT_TRUE(completes(1, kAsOf + 59'000, kAsOf + 119'000));
  EXPECT_TRUE(gate.enabled());
}

// An action that holds a lock and waits for a reply that never comes.
asio::awaitable<std::expected<int, MakeError>> waits_holding(util::async::AsyncMutex& mutex,
                                                             util::async::ManualClock& clock, bool& resumed) {
  auto held = co_await mutex.lock();
  co_await clock.sleep_for(1h);
  resumed = true;
  co_return 7;
}

// An action that finishes after the gate latched behind its back, past its last suspension.
asio::awaitable<std::expected<int, MakeError>> finishes_as_latched(Gate& gate) {
  gate.latch();
  co_return 7;
}

asio::awaitable<std::expected<int, MakeError>> answers(int value) { co_return value; }

TEST_F(GateTest, TheGuardDropsASuspendedActionWhenTheGateLatches) {
  asio::io_context io;
  util::async::AsyncMutex mutex;
  bool resumed = false;
  auto result = asio::co_spawn(io, gate.guard(1, waits_holding(mutex, clock, resumed)), asio::use_future);
  io.poll();
  EXPECT_FALSE(mutex.try_lock().has_value());  // the action holds the lock and waits
  gate.latch();
  io.run();
  EXPECT_EQ(result.get().error(), gate_refusal());
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(mutex.try_lock().has_value());  // released as the action unwound
}

TEST_F(GateTest, TheGuardRefusesAResultFinishedJustBeforeALatchAndAnOldEpoch) {
  asio::io_context io;
  auto latched = asio::co_spawn(io, gate.guard(1, finishes_as_latched(gate)), asio::use_future);
  io.run();
  EXPECT_EQ(latched.get().error(), gate_refusal());
  auto stale = asio::co_spawn(io, gate.guard(1, answers(3)), asio::use_future);
  auto current = asio::co_spawn(io, gate.guard(2, answers(4)), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(stale.get().error(), gate_refusal());
  EXPECT_EQ(current.get().value(), 4);
}

}  // namespace
}  // namespace lane_b::make::lifecycle
