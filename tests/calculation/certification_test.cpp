// The readiness certification with a stand-in engine and a manual clock.
#include "agent/rfq/calculation/readiness/certification.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "util/support/coroutines.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Error;

// The id tells which check an engine came from.
struct StandIn {
  int id = 0;
};

using Certification = agent::rfq::calculation::readiness::Certification<StandIn>;
using Outcome = Certification::Outcome;

// Checks that wait until the test settles them, counting how often one was started.
struct Checks {
  // Empty means not settled yet. The watch keeps its last value, so a check that starts after
  // succeed or fail finishes at once unless reset came in between.
  util::async::Watch<std::optional<Outcome>> result{std::nullopt};
  int started = 0;

  // Static with an explicit pointer, so what the coroutine depends on is plain to see: the Checks
  // object has to outlive it. The count rises when the body starts to run, not when the awaitable
  // is made.
  static boost::asio::awaitable<Outcome> wait(Checks* self) {
    ++self->started;
    auto receiver = self->result.subscribe();
    for (;;) {
      // Looks at the current value before waiting, so an outcome sent before the subscription is
      // not missed.
      if (const auto value = receiver.borrow(); *value) co_return **value;
      const bool more = co_await receiver.changed();
      // The watch has closed and no outcome can follow, so the wait ends with an error and does
      // not hang.
      if (!more) co_return std::unexpected(Error::Unavailable);
    }
  }
  Certification::Check check() {
    return [this] { return wait(this); };
  }
  void succeed(int id) { result.send(std::optional<Outcome>(std::make_shared<const StandIn>(StandIn{id}))); }
  void fail(Error error) { result.send(std::optional<Outcome>(std::unexpected(error))); }
  // Call this before a further check is expected; otherwise that check picks up the previous
  // outcome immediately.
  void reset() { result.send(std::optional<Outcome>()); }
};

class CertificationTest : public ::testing::Test {
 protected:
  // The callback ignores which engine it is asked about and reads valid_ at that moment, so
  // flipping the flag changes the verdict on an engine already held.
  std::shared_ptr<Certification> certification_ = std::make_shared<Certification>(
      [this](const StandIn&) { return valid_.load(); }, clock_);

  // Starts one `ensure` with a deadline `within` from now, storing its outcome.
  std::unique_ptr<util_test::Started> ensure(std::optional<Outcome>& out,
                                             util::async::Clock::duration within) {
    // The deadline counts on the manual clock, so it passes only when a test advances that clock.
    // The variable behind out stays empty while the call waits, and it has to outlive the call.
    return std::make_unique<util_test::Started>(
        context_, store(certification_, clock_.now() + within, checks_.check(), &out));
  }
  // Takes the certification and the check by value, so the coroutine frame keeps them across
  // suspensions; out is a bare pointer and is not kept alive.
  static boost::asio::awaitable<void> store(std::shared_ptr<Certification> certification,
                                            util::async::Clock::time_point deadline,
                                            Certification::Check check,
                                            std::optional<Outcome>* out) {
    *out = co_await certification->ensure(deadline, std::move(check));
  }
  void settle() { util_test::settle(context_); }

  boost::asio::io_context context_;
  util::async::ManualClock clock_;
  std::atomic<bool> valid_{true};
  Checks checks_;
};

TEST_F(CertificationTest, TwoCallersShareOneCheck) {
  EXPECT_EQ(certification_->status(), "notChecked");
  std::optional<Outcome> first, second;
  auto a = ensure(first, 60s);
  auto b = ensure(second, 60s);
  settle();
  // The second caller joined the running check and did not start its own.
  EXPECT_EQ(checks_.started, 1);
  EXPECT_EQ(certification_->status(), "checking");
  EXPECT_EQ(certification_->reason(), std::nullopt);
  checks_.succeed(7);
  settle();
  ASSERT_TRUE(first && *first && second && *second);
  // Both callers hold the same engine object, not two equal ones.
  EXPECT_EQ((*first)->get(), (*second)->get());
  EXPECT_EQ((**first)->id, 7);
  EXPECT_EQ(certification_->status(), "ready");
}

TEST_F(CertificationTest, ACallerGivesUpAtItsDeadlineAndALaterOneGetsTheEngineAtOnce) {
  std::optional<Outcome> impatient, later;
  auto a = ensure(impatient, 2s);
  settle();
  // Moves the clock exactly onto the deadline, which already counts as reached. Only this caller
  // is released.
  clock_.advance(2s);
  settle();
  ASSERT_TRUE(impatient);
  EXPECT_EQ(*impatient, std::unexpected(Error::Unavailable));
  EXPECT_EQ(certification_->status(), "checking");  // the check goes on
  checks_.succeed(1);
  settle();
  auto b = ensure(later, 1s);
  settle();
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(checks_.started, 1);
  // A deadline already passed starts nothing.
  std::optional<Outcome> late;
  auto c = ensure(late, 0s);
  settle();
  // With a deadline equal to now the answer is Unavailable, even though a ready engine is held.
  EXPECT_EQ(late, std::optional<Outcome>(std::unexpected(Error::Unavailable)));
}

TEST_F(CertificationTest, AFailureIsKeptFor30Seconds) {
  std::optional<Outcome> out;
  auto a = ensure(out, 60s);
  settle();
  checks_.fail(Error::SelfCheckFailed);
  settle();
  EXPECT_EQ(out, std::optional<Outcome>(std::unexpected(Error::SelfCheckFailed)));
  EXPECT_EQ(certification_->status(), "unavailable");
  EXPECT_EQ(certification_->reason(),
            "Sandbox self-check failed; a later AI pricing job can check again");

  checks_.reset();
  // At 29 seconds the kept failure is still the answer, and the count of started checks stays at
  // 1.
  clock_.advance(29s);
  std::optional<Outcome> at29;
  auto b = ensure(at29, 60s);
  settle();
  EXPECT_EQ(at29, std::optional<Outcome>(std::unexpected(Error::SelfCheckFailed)));
  EXPECT_EQ(checks_.started, 1);

  // That makes 30 seconds in all, and the next caller starts a second check.
  clock_.advance(1s);
  std::optional<Outcome> at30;
  auto c = ensure(at30, 60s);
  settle();
  EXPECT_EQ(checks_.started, 2);
  EXPECT_EQ(certification_->status(), "checking");
  checks_.fail(Error::Inconclusive);
  settle();
  EXPECT_EQ(at30, std::optional<Outcome>(std::unexpected(Error::Inconclusive)));
  EXPECT_EQ(certification_->status(), "inconclusive");
  EXPECT_EQ(certification_->reason(), "self-check inconclusive under load");
}

TEST_F(CertificationTest, AChangedRuntimeIsNoLongerReadyAndIsCheckedAgain) {
  std::optional<Outcome> out;
  auto a = ensure(out, 60s);
  settle();
  checks_.succeed(1);
  settle();
  EXPECT_EQ(certification_->status(), "ready");
  // No call to ensure is needed for this to show: status asks the validity callback each time.
  valid_ = false;
  EXPECT_EQ(certification_->status(), "notChecked");
  EXPECT_EQ(certification_->reason(), std::nullopt);
  checks_.reset();
  valid_ = true;  // the new check's engine is valid again
  std::optional<Outcome> again;
  auto b = ensure(again, 60s);
  settle();
  EXPECT_EQ(checks_.started, 1);  // the first engine was still valid: no new check
  // This time the flag is still false when ensure runs, so the held engine is given up and a
  // second check starts.
  valid_ = false;
  std::optional<Outcome> third;
  auto c = ensure(third, 60s);
  settle();
  EXPECT_EQ(checks_.started, 2);
  // The one flag speaks for old and new engines alike, so it is set back before the second engine
  // arrives.
  valid_ = true;
  checks_.succeed(2);
  settle();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((**third)->id, 2);
}

boost::asio::awaitable<Outcome> throwing_check() {
  throw std::runtime_error("boom");
  // Not reached, but it makes this function a coroutine, so the exception comes out when the check
  // is awaited and not when it is called.
  co_return std::unexpected(Error::Unavailable);
}

TEST_F(CertificationTest, ACheckThatFailsAbnormallyIsUnavailable) {
  std::optional<Outcome> out;
  auto task = std::make_unique<util_test::Started>(
      context_, store(certification_, clock_.now() + 60s, &throwing_check, &out));
  settle();
  EXPECT_EQ(out, std::optional<Outcome>(std::unexpected(Error::Unavailable)));
  EXPECT_EQ(certification_->status(), "unavailable");
  EXPECT_EQ(certification_->reason(), "Sandboxed calculation is unavailable; no code ran");
}

boost::asio::awaitable<Outcome> hour_long_check() {
  // A real timer, not the manual clock, and long enough that the check is still pending when its
  // context is destroyed.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return std::unexpected(Error::Unavailable);
}

TEST_F(CertificationTest, ACheckTaskThatVanishedIsRecordedAsAFailure) {
  {
    // A context of its own, so it can be destroyed mid-check while certification_ lives on.
    boost::asio::io_context gone;
    std::optional<Outcome> never;
    util_test::Started started(gone,
                               store(certification_, clock_.now() + 60s, &hour_long_check, &never));
    util_test::settle(gone);
    EXPECT_EQ(certification_->status(), "checking");
    started.cancel();  // the caller gives up; the check goes on
    util_test::settle(gone);
    EXPECT_TRUE(started.outcome().done);
  }  // the check's task is destroyed with its context, without a result
  EXPECT_EQ(certification_->status(), "notChecked");
  std::optional<Outcome> out;
  auto a = ensure(out, 60s);
  settle();
  EXPECT_EQ(out, std::optional<Outcome>(std::unexpected(Error::Unavailable)));
  EXPECT_EQ(certification_->status(), "unavailable");
}

}  // namespace
