/*
 * Covers the last step before a Make snapshot is shown, in which the session lays its live runtime
 * state over a view built from stored data. Each test builds a plain view with base, writes
 * directly into the shared runtime state, and calls decorate with a chosen instant. What comes
 * back is checked for server time, pricing status and quote capacity, exposure, and the notice and
 * go-live review. Readings carry the instant they were taken, so their age decides whether they
 * are shown at all.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/view.hpp"
#include "util/async/runtime.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using std::chrono::milliseconds;
using types::InboxStatus;

constexpr std::int64_t kNow = 1'767'200'000'000;

class MakeDecoration : public ::testing::Test {
 protected:
  util_test::TempDir dir;
  util::async::Runtime runtime;
  Session session = Session::create(dir.path() / "lane-b-make");
  std::shared_ptr<controller::Controller> controller =
      session.controller(runtime, runtime::empty_facts("acct", types::Flavor::real)).value();
  // One instant is kept for the whole test so that ages can be set exactly, to the millisecond,
  // without waiting.
  std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();

  // The view comes from an empty saved state with no subscriptions or requests, so whatever a test
  // finds beyond that was added by decorate or by the test itself.
  types::MakeSnapshot base(bool corrupt = false) {
    store::Saved saved;
    Facts facts = runtime::empty_facts("acct", types::Flavor::real);
    facts.server_now = kNow;
    return view(saved, facts, nullptr, {}, corrupt, std::nullopt);
  }
  // This is a reference into the session's shared state, not a copy; decorate sees what the tests
  // write here.
  runtime::State& state() { return session.shared().runtime; }
  // The record always covers kNow to kNow + 60,000 ms; only started varies, which lets a test age
  // it. The balances are 600 USD available and 400 USD locked, counted in millionths.
  void fresh_risk(std::chrono::steady_clock::time_point started) {
    recovery::Snapshot recovered;
    recovered.risk.risk.as_of = kNow;
    recovered.risk.risk.snapshot_expires_at = kNow + 60'000;
    recovered.risk.risk.balance_available_usd = types::Usd::from_micros(600'000'000);
    recovered.risk.risk.balance_locked_usd = types::Usd::from_micros(400'000'000);
    recovered.risk.started = started;
    state().recovery = recovered;
  }
};

TEST_F(MakeDecoration, ServerTimeTrustsAReadingForLessThanFiveSeconds) {
  state().server_clock = exchange::ServerClock{kNow, taken};
  // The bound is exclusive: at 4,999 ms the elapsed time is added to the reading, while at 5,000
  // ms no server time is shown rather than a doubtful one.
  auto shown = session.decorate(base(), *controller, taken + milliseconds(4'999));
  EXPECT_EQ(shown.server_now, kNow + 4'999);
  shown = session.decorate(base(), *controller, taken + milliseconds(5'000));
  EXPECT_EQ(shown.server_now, std::nullopt);
  EXPECT_TRUE(shown.features.pricing);
  EXPECT_FALSE(shown.features.subscription_transport);
  EXPECT_TRUE(shown.paused);
  EXPECT_EQ(shown.reconciliation.status, types::ReconciliationStatus::pending);
}

TEST_F(MakeDecoration, RuntimeWorkShowsAsPricingAndCounts) {
  auto snapshot = base();
  for (const auto& [id, status] : {std::pair{"a", InboxStatus::received},
                                   std::pair{"b", InboxStatus::declined}}) {
    types::InboxItem item;
    item.rfq_id = id;
    item.offer = fixture::offer(kNow + 3'600'000);
    item.offer.rfq_id = id;
    item.status = status;
    snapshot.inbox.push_back(item);
  }
  // Request a holds a claimed slot and b a running job, and both count as used capacity. Only a,
  // which was merely received, turns to pricing; b is already declined and keeps that status
  // although its job still runs.
  state().claimed_slots.emplace("a", 1);
  state().jobs.emplace("b", runtime::RunningJob{2, {}, nullptr});
  state().capacity.server = capacity_sync::Reading{7, 0};
  state().capacity.pending_limit = 5;
  state().capacity.status = "unconfirmed";
  const auto shown = session.decorate(snapshot, *controller, taken);
  EXPECT_EQ(shown.inbox[0].status, InboxStatus::pricing);
  EXPECT_EQ(shown.inbox[1].status, InboxStatus::declined);
  EXPECT_EQ(shown.quote_capacity.used, 2u);
  // The pending limit of 5 is the one in force, while the server's own 7 is still reported beside
  // it.
  EXPECT_EQ(shown.quote_capacity.limit, 5u);
  EXPECT_EQ(shown.quote_capacity.server_limit, 7u);
  EXPECT_EQ(shown.quote_capacity.server_live, 0u);
  EXPECT_EQ(shown.quote_capacity.pending_limit, 5u);
  EXPECT_EQ(shown.quote_capacity.sync_status, types::SyncStatus::unconfirmed);
}

TEST_F(MakeDecoration, ExposureFromAFreshRiskRecordOnly) {
  auto snapshot = base();
  snapshot.settings.limits.per_rfq_bps = 250;
  fresh_risk(std::chrono::steady_clock::now());
  auto shown = session.decorate(snapshot, *controller, taken);
  EXPECT_TRUE(shown.exposure.available);
  EXPECT_EQ(shown.server_as_of, kNow);
  // The total is available plus locked, 600 + 400 = 1,000 USD. The limit of 250 basis points is
  // 2.5 percent of that, hence 25 USD or 25,000,000 millionths.
  EXPECT_EQ(shown.exposure.total_balance_usd, types::Usd::from_micros(1'000'000'000));
  EXPECT_EQ(shown.exposure.per_rfq_limit_usd, types::Usd::from_micros(25'000'000));

  // The server times in the record are the same as before, so the start 61 seconds ago is what
  // makes it too old. Exposure and server_as_of then disappear together, with a reason given.
  fresh_risk(std::chrono::steady_clock::now() - std::chrono::seconds(61));
  shown = session.decorate(snapshot, *controller, taken);
  EXPECT_FALSE(shown.exposure.available);
  EXPECT_EQ(shown.exposure.reason, types::kExposureUnavailable);
  EXPECT_EQ(shown.server_as_of, std::nullopt);
}

TEST_F(MakeDecoration, ChecklistCorruptStoreWarningAndGoLiveReview) {
  const auto shown = session.decorate(base(true), *controller, taken);
  EXPECT_FALSE(shown.readiness.can_go_live);
  EXPECT_EQ(std::ranges::count(shown.readiness.blockers, std::string(types::sentence::kCorruptStore)),
            0);
  EXPECT_EQ(shown.readiness.checks.back().detail,
            "Check the account\u2019s exchange status, then explicitly Go live or Resume Make.");

  state().warning = "Quotes may still be live: Retry withdraw.";
  types::GoLiveReview review;
  review.token = std::string(32, 'a');
  // The pending review is stored with the session epoch at which it was made and is shown only
  // while that epoch is current.
  state().go_live = runtime::PendingGoLive{review, session.epoch()};
  auto decorated = session.decorate(base(), *controller, taken);
  EXPECT_EQ(decorated.notice, "Quotes may still be live: Retry withdraw.");
  EXPECT_EQ(decorated.go_live_review, review);

  // The same review under the previous epoch is withheld, so a user cannot be shown a review that
  // belongs to an earlier state of the session.
  state().go_live = runtime::PendingGoLive{review, session.epoch() - 1};  // an older epoch
  decorated = session.decorate(base(), *controller, taken);
  EXPECT_EQ(decorated.go_live_review, std::nullopt);
}

}  // namespace
}  // namespace lane_b::make
