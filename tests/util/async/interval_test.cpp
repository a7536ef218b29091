/*
 * Checks which boundaries an interval delivers, and when, on a clock the tests move by hand.
 * run_ticks starts a coroutine that records its ticks, then alternates settle() with small clock
 * advances until it is done, and the table test compares the record with the expected pairs. In
 * that loop the settle comes first, so that the coroutine is already waiting when time moves. The
 * steady clock test uses real time instead.
 */
#include "util/async/interval.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/async/clock.hpp"
#include "util/support/coroutines.hpp"

namespace {

using namespace std::chrono_literals;
using util::async::Clock;
using util::async::Interval;
using util::async::ManualClock;
using util::async::MissedTicks;
using util_test::settle;
using util_test::Started;

struct Tick {
  long boundary_ms;   // the boundary the tick stands for
  long delivered_ms;  // when the owner got it
  bool operator==(const Tick&) const = default;
};

void PrintTo(const Tick& tick, std::ostream* out) {
  *out << "{" << tick.boundary_ms << ", " << tick.delivered_ms << "}";
}

// Takes `count` ticks of a 1000 ms interval; the step after the second tick takes `slow_step`.
std::vector<Tick> run_ticks(MissedTicks missed, Clock::duration slow_step, int count) {
  boost::asio::io_context context;
  ManualClock clock;
  std::vector<Tick> ticks;
  // The state goes in as parameters because the coroutine frame keeps its own copies of them,
  // while captures would stay in the lambda object. The clock and the vector go in as pointers, so
  // both must outlive the task.
  auto owner = [](MissedTicks missed, Clock::duration slow_step, int count, Clock* clock,
                  std::vector<Tick>* ticks) -> boost::asio::awaitable<void> {
    const Clock::time_point start = clock->now();
    const auto ms = [start](Clock::time_point t) {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    };
    Interval interval(1000ms, missed, *clock);
    for (int i = 0; i < count; ++i) {
      const auto boundary = co_await interval.tick();
      ticks->push_back({ms(boundary), ms(clock->now())});
      // The tick with index 1 arrives at 1000, so a slow step of 2500 ms ends at 3500. Under skip
      // the next tick is 4000; under burst 2000 and 3000 both arrive at 3500, then 4000 on time.
      if (i == 1) co_await clock->sleep_for(slow_step);
    }
  };
  Started task(context, owner(missed, slow_step, count, &clock, &ticks));
  // At most 100 steps of 100 ms, 10 s of manual time, so an interval that stops ticking ends the
  // loop instead of hanging the test. The longest case needs 5000 ms.
  for (int step = 0; step < 100 && !task.outcome().done; ++step) {
    settle(context);
    clock.advance(100ms);
  }
  EXPECT_TRUE(task.outcome().succeeded());
  return ticks;
}

TEST(Interval, MissedTicksAreSkippedOrDeliveredAtOnce) {
  const struct {
    const char* name;
    MissedTicks missed;
    std::chrono::milliseconds slow_step;
    std::vector<Tick> expected;
  } cases[] = {
      {"on time, skip",
       MissedTicks::skip,
       300ms,
       {{0, 0}, {1000, 1000}, {2000, 2000}, {3000, 3000}}},
      {"on time, burst",
       MissedTicks::burst,
       300ms,
       {{0, 0}, {1000, 1000}, {2000, 2000}, {3000, 3000}}},
      // The step ends at 3500: the boundaries 2000 and 3000 have passed.
      {"slow, skip", MissedTicks::skip, 2500ms, {{0, 0}, {1000, 1000}, {4000, 4000}, {5000, 5000}}},
      {"slow, burst",
       MissedTicks::burst,
       2500ms,
       {{0, 0}, {1000, 1000}, {2000, 3500}, {3000, 3500}, {4000, 4000}}},
      // Ending exactly on a boundary: that boundary is due now, not missed.
      {"slow to a boundary, skip",
       MissedTicks::skip,
       2000ms,
       {{0, 0}, {1000, 1000}, {3000, 3000}, {4000, 4000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_ticks(c.missed, c.slow_step, static_cast<int>(c.expected.size())), c.expected)
        << c.name;
  }
}

TEST(Interval, ACancelledTickStaysDue) {
  boost::asio::io_context context;
  ManualClock clock;
  Interval interval(1000ms, MissedTicks::skip, clock);
  std::vector<Clock::time_point> ticks;
  auto take = [](Interval* interval,
                 std::vector<Clock::time_point>* ticks) -> boost::asio::awaitable<void> {
    const auto tick = co_await interval->tick();
    ticks->push_back(tick);
  };
  Started first(context, take(&interval, &ticks));
  settle(context);
  // The first boundary is already taken, so this call waits for the one 1000 ms later and is
  // cancelled there.
  Started cancelled(context, take(&interval, &ticks));
  settle(context);
  cancelled.cancel();
  settle(context);
  EXPECT_TRUE(cancelled.outcome().aborted());

  Started again(context, take(&interval, &ticks));
  clock.advance(1000ms);
  settle(context);
  // The cancelled call pushes nothing. Had it used up its boundary, the repeated call would still
  // be waiting for 2000 and the size would be 1.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1] - ticks[0], 1000ms);
}

TEST(SteadyClock, SleepsAtLeastTheDelay) {
  boost::asio::io_context context;
  Clock& clock = Clock::steady();
  const auto before = clock.now();
  Started task(context, clock.sleep_for(20ms));
  context.run();
  EXPECT_TRUE(task.outcome().succeeded());
  // Only a lower bound, since a busy machine may wake the sleeper later.
  EXPECT_GE(clock.now() - before, 20ms);
}

}  // namespace
