// The latest expiry of the maker's quotes, for the shutdown warning: from the last recovery and the
// journaled quotes, against a clock reading younger than 5 seconds.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;
using types::OperationPhase;

constexpr std::int64_t kMidnight = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC

class LastExpiry : public ::testing::Test {
 protected:
  // Members are built top to bottom and destroyed in reverse, so the controller and session go
  // before the runtime, clock and folder they were set up with.
  boost::asio::io_context io;
  util_test::TempDir dir;
  util::async::ManualClock clock;
  util::async::Runtime runtime;
  Session session = Session::create(dir.path() / "lane-b-make");
  std::shared_ptr<controller::Controller> controller =
      session.controller(runtime, runtime::empty_facts("acct", types::Flavor::real)).value();
  // Goes up with each journaled quote, so every entry in a test has its own update id.
  std::uint64_t next_id = 100;

  // With a manual clock, a reading ages only when a test calls advance, so the 5 second limit can
  // be hit to the millisecond.
  void SetUp() override { session.with_monotonic_clock(clock); }

  // Pairs the server time with the manual clock's present value, so a new reading starts at age
  // zero.
  void reading(std::int64_t server_ms) {
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.server_clock = exchange::ServerClock{server_ms, clock.now()};
  }
  void recovered(std::optional<std::int64_t> expiry) {
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.last_expiry = expiry;
  }
  // Inserts the quote and moves it to the given phase under one hold of the journal lock. The
  // coroutine takes its inputs as parameters, so its frame keeps its own copies.
  void journaled(std::int64_t valid_until, OperationPhase phase) {
    exchange::custom::gateway::Submit submit{next_id++, "rfq-1", "3.25", valid_until, std::nullopt};
    const bool done = runtime.block_on([](controller::Controller* c, exchange::custom::gateway::Submit s,
                                          OperationPhase phase) -> boost::asio::awaitable<bool> {
      auto locked = co_await c->lock_journal();
      auto at = locked.journal.insert("acct", "key-1", s, {}, {});
      if (!at) co_return false;
      co_return locked.journal.finish(*at, phase, nullptr).has_value();
    }(controller.get(), submit, phase));
    ASSERT_TRUE(done);
  }
};

TEST_F(LastExpiry, IsTheLatestOfTheRecoveryAndTheCountedJournalEntriesCutToTheSecond) {
  EXPECT_FALSE(session.last_expiry());  // no clock reading
  reading(kMidnight);
  EXPECT_FALSE(session.last_expiry());  // nothing known

  // 3,723,999 ms is 1 h 2 min 3.999 s; rounding instead of cutting would show 01:02:04.
  recovered(kMidnight + 3'723'999);
  EXPECT_EQ(session.last_expiry(), "01:02:03 UTC");

  // Entries not sent or refused never count; the others do.
  journaled(kMidnight + 9'000'000, OperationPhase::unsent);
  // Both entries expire at 02:30:00, later than everything else here, so counting either one would
  // change each result below.
  journaled(kMidnight + 9'000'000, OperationPhase::failed);
  EXPECT_EQ(session.last_expiry(), "01:02:03 UTC");
  const std::tuple<OperationPhase, std::int64_t, std::string> counted[] = {
      {OperationPhase::inFlight, 7'384'000, "02:03:04 UTC"},
      {OperationPhase::unknown, 7'385'500, "02:03:05 UTC"},
      {OperationPhase::confirmed, 7'386'999, "02:03:06 UTC"},
  };
  // Entries pile up in the journal, and each expires later than the one before, so the answer must
  // move forward at every step.
  for (const auto& [phase, after_midnight, shown] : counted) {
    journaled(kMidnight + after_midnight, phase);
    EXPECT_EQ(session.last_expiry(), shown);
  }
}

TEST_F(LastExpiry, IsAbsentForAnOldReadingAPassedTimeOrABusyJournal) {
  reading(kMidnight);
  recovered(kMidnight + 60'000);
  clock.advance(4'999ms);
  EXPECT_EQ(session.last_expiry(), "00:01:00 UTC");
  // At exactly 5,000 ms the reading is already too old; 4,999 ms was the last usable age.
  clock.advance(1ms);
  EXPECT_FALSE(session.last_expiry());

  // The estimate of the server's time has passed it.
  reading(kMidnight + 60'000);
  // The fresh reading equals the recovered expiry, and equality is enough to count as passed.
  EXPECT_FALSE(session.last_expiry());

  // Brings back a usable reading, so the absence below can come only from the held lock.
  reading(kMidnight);
  EXPECT_TRUE(session.last_expiry());
  // The lock stays held to the end of the test. The lookup neither waits for it nor falls back to
  // the recovered expiry alone.
  auto held = runtime.block_on(controller->lock_journal());
  EXPECT_FALSE(session.last_expiry());
}

}  // namespace
}  // namespace lane_b::make
