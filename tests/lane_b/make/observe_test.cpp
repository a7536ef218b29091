// The observation step against the simulated exchange with the real core signed in: what latches,
// when recovery runs and what it leaves behind, its failures and retries, the risk refresh, and
// the notice after a restart on an unreadable store.

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/app_snapshot.hpp"
#include "lane_b/make/controller/sending.hpp"
#include "lane_b/make/marker.hpp"
#include "lane_b/make/session_fixture.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;
namespace custom = exchange::custom;
using nlohmann::json;

// Drives the session's observation step and judges it from outside: by the epoch, which a latch
// raises, by the gate's ready and enabled flags, by the notice, and by the requests and mutations
// the simulator counted. A typical test arranges an answer or a fault on the simulator, calls
// observe(), and compares with marks taken just before. A successful step leaves a recovery and a
// server clock reading in the runtime state, and that reading together with binding() is what the
// gate's resume takes. Retry and ageing limits are crossed by advancing a manual clock, while
// answers held back by the simulator take real time.
class ObserveTest : public SessionFixture {
 protected:
  // The planned route is used up by one matching request. The tests rely on this: a planned 500
  // fails the first recovery, and the retry meets the ordinary answer without any clean-up. It
  // must be set before the step it is meant for.
  void plan(const std::string& method, const std::string& path, json route) {
    route["method"] = method;
    route["path"] = path;
    sim.control("/route/next", route);
  }
  // Built from the market and the stored configuration at the moment of the call, so take it after
  // the step whose sync is to be resumed. A binding kept from before a reconnection would carry
  // the old catalog generation.
  lifecycle::Binding binding() {
    const auto m = market();
    return {account, *key.key_id, m.catalog_generation, stored().configuration_revision};
  }
  // A quote of the maker live on the simulator, sent past the session.
  custom::Ack live_quote(const std::string& rfq_id, std::int64_t valid_for_ms = 30'000) {
    // The id is advanced with each submission so that two quotes of one test do not share an
    // update id. The call goes straight through a bearer, so the session's journal learns nothing
    // of this quote.
    auto bearer = sim.bearer(key);
    return sim.run(bearer->mutate(custom::gateway::Submit{next_id++, rfq_id, "3.25", sim.now() + valid_for_ms,
                                                          std::nullopt}))
        .value();
  }
  std::uint64_t live_on_exchange() {
    // Asks the exchange itself, not the session's state, so a withdrawal the session merely
    // believes in would not satisfy a test.
    auto bearer = sim.bearer(key);
    return sim.run(bearer->risk()).value().risk.live_quote_count;
  }
  // The withdraw-alls the exchange applied since `since`.
  std::size_t withdrawals(std::int64_t since) {
    std::size_t n = 0;
    for (const auto& m : sim.mutations(since)) {
      if (m.at("operation") == "custom_quotes_withdraw_all") ++n;
    }
    return n;
  }
  // A step started in the background whose recovery is waiting for a risk read that the exchange
  // answers only after `delay_ms`.
  std::future<ObserveReply> step_with_risk_held(int delay_ms) {
    // The delay has to be planned before the step starts, and the helper returns once the risk
    // request has been seen. From there the caller can latch, disconnect or move the clock knowing
    // that the recovery is in flight.
    plan("GET", "/v1/custom-risk", {{"delay_ms", delay_ms}});
    const auto before = sim.last_request();
    auto pending = observe_later();
    EXPECT_TRUE(lane_b_test::eventually([&] { return requests_to(before, "/v1/custom-risk") > 0; }));
    return pending;
  }
  // Starts well away from the hand-written update ids 4242 and 4243 used in the journal tests.
  std::uint64_t next_id = 5000;
};

TEST_F(ObserveTest, WithoutSignedInFactsNothingIsReturnedAndNothingChanges) {
  // This harness is never signed in. The session itself is still bound, so what is missing are the
  // core's facts and not the credential.
  core_test::Harness signed_out;
  auto unsigned_core = std::make_shared<core::LockedCore>(std::move(signed_out.core));
  const std::uint64_t epoch = session.epoch();
  auto reply = runtime.block_on(session.observe(runtime, unsigned_core, control));
  ASSERT_TRUE(reply.has_value());
  // Success around an empty optional: having nothing to observe is not reported as an error. The
  // checks below show that the step also left no trace, neither a latch nor an observed binding.
  EXPECT_FALSE(reply->has_value());
  EXPECT_EQ(session.epoch(), epoch);
  EXPECT_FALSE(state().observed_binding);
  EXPECT_FALSE(state().server_clock);
}

TEST_F(ObserveTest, TheFirstStepLatchesAndSyncsThenWaitsForAnExplicitResume) {
  const std::uint64_t epoch = session.epoch();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->has_value());
  // The first step sees a binding it has not observed before, which counts as a change and
  // latches. The sync then completes for the new epoch.
  EXPECT_GT(session.epoch(), epoch);
  EXPECT_EQ(notice(), kSyncedNotice);
  EXPECT_EQ((*reply)->notice, kSyncedNotice);
  // Ready and enabled are separate: a sync makes the gate ready, and publication starts with a
  // resume.
  EXPECT_TRUE(controller().gate().ready());
  EXPECT_FALSE(controller().gate().enabled());
  EXPECT_TRUE(state().recovery);
  EXPECT_TRUE(state().server_clock);

  // Nothing changed: no latch, no second recovery.
  const std::uint64_t after = session.epoch();
  const auto before = sim.last_request();
  ASSERT_TRUE(observe().has_value());
  EXPECT_EQ(session.epoch(), after);
  // A recovery reads the maker's quotes listing, so no request for it means that no recovery ran.
  EXPECT_EQ(requests_to(before, "/v1/custom-quotes"), 0u);

  // The core's guarded resume enables publication with the sync's binding.
  const auto resumed = controller().gate().resume(binding(), state().server_clock->reading);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_TRUE(controller().gate().enabled());
}

// Covers both traces an interrupted run can leave: a journal entry without an answer and a marker
// on disk. With the marker present the step withdraws what is live before it syncs, and it still
// leaves the resume to the user.
TEST_F(ObserveTest, ARestartWithAnUncertainQuoteAndTheMarkerWithdrawsThenSyncs) {
  const auto rfq_id = sim.offer();
  ASSERT_TRUE(observe().has_value());
  {
    // A quote whose answer never came: the exchange has it, the journal says "unknown".
    auto& c = controller();
    // The exchange applies the submission and then drops the answer. The sender sees a failure
    // although the quote is live, which is the uncertain case.
    sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/quotes"},
                                {"mode", "drop_after_apply"}});
    auto bearer = sim.bearer(key);
    // The coroutine gets its bearer and command as parameters, so they are kept in its own frame.
    // The controller is passed by reference and outlives the run.
    auto sent = sim.run([](controller::Controller& c, std::shared_ptr<transport::Bearer> b,
                           custom::gateway::Submit submit) -> boost::asio::awaitable<bool> {
      auto locked = co_await c.lock_journal();
      // The command is journaled before it is sent, with the journal lock held across both.
      // Without the entry a lost answer would leave nothing to settle after the restart.
      auto at = locked.journal.insert(b->account(), b->key_id(), submit, {}, {});
      if (!at) co_return false;
      auto ack = co_await controller::send(locked.journal, *b, submit, submit.update_id);
      // True means that the entry was written and the answer was lost. A refused insert returns
      // false as well, so the assertion on the result covers both steps.
      co_return !ack.has_value();
    }(c, bearer, custom::gateway::Submit{4242, rfq_id, "3.25", sim.now() + 30'000, std::nullopt}));
    ASSERT_TRUE(sent);
  }
  ASSERT_EQ(live_on_exchange(), 1u);
  ASSERT_TRUE(session.persist_override());
  const auto marker = session.marker(account, types::Flavor::real);
  ASSERT_TRUE(std::filesystem::exists(marker));

  // The application starts again over the same files.
  session.clear_credential();
  // The new session is made over the same directory, so the marker and the journal carry over
  // while the in-memory state does not. The clock and the agent belong to the old object and have
  // to be attached again.
  session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();
  session.with_monotonic_clock(clock);
  session.attach_agent(*control);
  bind();
  // Known from the bind alone, before any step has run.
  EXPECT_TRUE(state().marker_on_disk);

  const auto before = sim.last_mutation();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // At least one, since the number of withdraw-alls is not part of the contract here. What counts
  // is that nothing is live afterwards.
  EXPECT_GE(withdrawals(before), 1u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(state().marker_on_disk);
  EXPECT_EQ(notice(), kSyncedNotice);
  EXPECT_TRUE(controller().gate().ready());
  EXPECT_FALSE(controller().gate().enabled());
  EXPECT_EQ(live_on_exchange(), 0u);
  // With no live quote left there is no expiry to show.
  EXPECT_FALSE(state().last_expiry);
  ASSERT_TRUE(controller().gate().resume(binding(), state().server_clock->reading));
  EXPECT_TRUE(controller().gate().enabled());
}

// The counterpart of the marker test: the same kind of live quote, but nothing on disk asks for a
// withdrawal, so the recovery adopts it.
TEST_F(ObserveTest, WithoutAMarkerALiveQuoteStaysAndIsRestoredWithItsExpiry) {
  const auto rfq_id = sim.offer(60);
  const auto ack = live_quote(rfq_id, 30'000);
  ASSERT_EQ(ack.status, "accepted") << ack.status;
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(live_on_exchange(), 1u);
  const runtime::State now = state();
  const store::Saved saved = stored();
  const auto& item = saved.inbox.at(rfq_id);
  EXPECT_EQ(item.status, types::InboxStatus::restored);
  ASSERT_TRUE(item.quote);
  // The quote was sent past the session, so its id can have reached the inbox item only through
  // what the recovery read from the exchange.
  EXPECT_EQ(item.quote->quote_id, *ack.quote_id);
  EXPECT_EQ(item.quote->status, "live");

  const auto& entry = *std::ranges::find(now.recovery->entries, rfq_id,
                                         [](const custom::maker::Entry& e) { return e.offer.rfq_id; });
  // The earlier of the two limits wins: a quote valid for longer than its offer's window is of no
  // use once the window has closed.
  EXPECT_EQ(now.last_expiry, std::min(entry.quote->valid_until, entry.offer.window_ends_at));
  const auto text = session.last_expiry();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(" UTC")) << *text;
}

// Pins both sides of the retry delay: at 4,999 ms after the failure a step leaves the exchange
// alone, and one millisecond later, at 5,000 ms, it runs the recovery again.
TEST_F(ObserveTest, AFailedRecoveryRetriesAfterFiveSecondsAndNotBefore) {
  plan("GET", "/v1/custom-risk", {{"status", 500}, {"body", {{"code", "internal"}, {"detail", "No."}}}});
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // A failed recovery is not a failed step: the reply still carries a snapshot, and the failure
  // shows in its notice and reconciliation status.
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->notice, kRetryingNotice);
  EXPECT_FALSE(controller().gate().ready());
  EXPECT_EQ((*reply)->reconciliation.status, types::ReconciliationStatus::failed);

  auto before = sim.last_request();
  clock.advance(4'999ms);
  ASSERT_TRUE(observe().has_value());
  // The subscriptions listing is read once per recovery, so its request count tells how many
  // recoveries were started.
  EXPECT_EQ(requests_to(before, "/v1/custom-subscriptions"), 0u);

  before = sim.last_request();
  clock.advance(1ms);
  reply = observe();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(requests_to(before, "/v1/custom-subscriptions"), 1u);
  EXPECT_EQ((*reply)->notice, kSyncedNotice);
  EXPECT_TRUE(controller().gate().ready());
}

TEST_F(ObserveTest, AReconciliationSlowerThanTwelveSecondsFailsAndFreesTheOperationLock) {
  auto pending = step_with_risk_held(15'000);
  // Moves the manual clock to the recovery's limit at once. The wait below is real time and longer
  // than the 15 seconds for which the simulator holds the answer.
  clock.advance(12s);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)->notice, kRetryingNotice);
  EXPECT_FALSE(state().recovery_running);
  // Taking the lock succeeds at once, so the timed-out recovery has not kept it. Otherwise later
  // maker operations would be blocked.
  EXPECT_TRUE(session.shared().maker_lock.try_lock().has_value());
}

TEST_F(ObserveTest, ALatchDuringTheRecoveryMakesTheStepUnavailable) {
  auto pending = step_with_risk_held(1'500);
  // The latch moves the epoch while the recovery is waiting for the risk. Its result then belongs
  // to an epoch that has passed, so it is dropped: the step returns an error, unlike an ordinary
  // failure, and no recovery is stored.
  session.latch();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kStepUnavailable);
  EXPECT_FALSE(controller().gate().ready());
  EXPECT_FALSE(state().recovery);
}

TEST_F(ObserveTest, AReconnectionDuringTheRecoveryMakesTheStepUnavailableWithoutASync) {
  const std::uint64_t generation = market().catalog_generation;
  // The risk is held for four seconds so that the reconnection can finish first. The raised
  // catalog generation below shows that it did, and the answer then belongs to a binding that is
  // gone.
  auto pending = step_with_risk_held(4'000);
  sim.control("/socket/drop", json::object());
  ASSERT_TRUE(lane_b_test::eventually([&] { return market().catalog_generation > generation; }));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kStepUnavailable);
  EXPECT_FALSE(controller().gate().ready());
  EXPECT_FALSE(state().recovery);
  EXPECT_NE(notice(), kSyncedNotice);
}

TEST_F(ObserveTest, AWithdrawFirstThatFailsKeepsTheMarkerAndQuiescesAgainFiveSecondsLater) {
  ASSERT_TRUE(session.persist_override());
  // Bound after the marker was written, so the session has to withdraw before it may sync.
  bind();
  live_quote(sim.offer());
  // The quiesce cannot learn whether quotes are live.
  plan("GET", "/v1/custom-risk", {{"status", 500}, {"body", {{"code", "internal"}, {"detail", "No."}}}});
  const auto marker = session.marker(account, types::Flavor::real);
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)->notice, kRetryingNotice);
  // The marker outlives the failed attempt. If the application stopped here, the next start would
  // still withdraw first.
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(state().marker_on_disk);
  EXPECT_FALSE(state().withdrawal_unconfirmed);

  const auto before = sim.last_mutation();
  clock.advance(4'999ms);
  ASSERT_TRUE(observe().has_value());
  EXPECT_EQ(withdrawals(before), 0u);
  // 4,999 ms plus 1 ms reaches the five-second delay. The retry repeats the withdrawal as well as
  // the sync, and the marker goes once that has succeeded.
  clock.advance(1ms);
  reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_GE(withdrawals(before), 1u);
  EXPECT_EQ((*reply)->notice, kSyncedNotice);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(live_on_exchange(), 0u);
}

TEST_F(ObserveTest, AvailabilityLostSetsItsNoticeOnceAndItsReturnLatchesOnceMore) {
  ASSERT_TRUE(observe().has_value());
  sim.control("/custom/market", {{"mode", "off"}});
  // The simulator's change reaches the core's snapshot asynchronously. A step taken earlier would
  // still see the old capability.
  ASSERT_TRUE(lane_b_test::eventually([&] { return !market().custom->capability->available; }));
  std::uint64_t epoch = session.epoch();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_GT(session.epoch(), epoch);
  EXPECT_TRUE(notice()->starts_with("Custom market making unavailable.")) << *notice();
  EXPECT_FALSE(controller().gate().ready());
  epoch = session.epoch();
  ASSERT_TRUE(observe().has_value());
  // The loss latches on the change and not on the state: a second step with the market still off
  // leaves the epoch alone.
  EXPECT_EQ(session.epoch(), epoch);

  sim.control("/custom/market", {{"mode", "on"}});
  ASSERT_TRUE(lane_b_test::eventually([&] { return market().custom->capability->available; }));
  {
    // Clears the stored warning under the mutex that guards the runtime state, so that the notice
    // checked at the end comes from the step after the return.
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.warning.reset();
  }
  epoch = session.epoch();
  reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_GT(session.epoch(), epoch);
  EXPECT_FALSE(notice().value_or("").starts_with("Custom market making unavailable."));
}

TEST_F(ObserveTest, AfterARestartOnAnUnreadableStoreTheNoticeNamesTheStoreAndResetBringsTheLaneBack) {
  constexpr std::string_view kUnreadable = "Saved Make settings could not be read. Reset to start fresh.";
  // The restart: the market not yet offered, the store file unreadable, a new session bound.
  sim.control("/custom/market", {{"mode", "off"}});
  // With the market off first, the test can tell which of two simultaneous problems the notice
  // names.
  ASSERT_TRUE(lane_b_test::eventually([&] { return !market().custom->capability->available; }));
  session.clear_credential();
  std::filesystem::create_directories(store_path().parent_path());
  // Cut off after the key, so the text is not valid JSON. It is written before the new session
  // exists, as a damaged file would be found at a start.
  std::ofstream(store_path()) << "{\"revision\":";
  session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();
  session.with_monotonic_clock(clock);
  session.attach_agent(*control);
  bind();

  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->has_value());
  // The snapshot already reports the damaged store while its notice speaks of the market: the
  // market's absence takes precedence in the text.
  EXPECT_TRUE((*reply)->corrupt_store);
  EXPECT_TRUE((*reply)->notice.value_or("").starts_with("Custom market making unavailable.")) << *(*reply)->notice;

  // The capabilities arrive: the store, not the market, is what holds the lane now.
  sim.control("/custom/market", {{"mode", "on"}});
  ASSERT_TRUE(lane_b_test::eventually([&] { return market().custom->capability->available; }));
  std::optional<types::MakeSnapshot> shown;
  // A step may end without a snapshot while the connection is still settling, so up to three are
  // tried and the first snapshot is kept.
  for (int i = 0; i < 3 && !shown; ++i) {
    reply = observe();
    if (reply && *reply) shown = **reply;
  }
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->corrupt_store);
  EXPECT_EQ(shown->notice, kUnreadable);
  // An explicit snapshot request must tell the same story as the observation step. Its revision is
  // then the one the reset is asked with.
  const auto asked = runtime.block_on(session.request(runtime, types::Request{account, types::Snapshot{}}, core, control));
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->notice, kUnreadable);

  const auto reset = runtime.block_on(
      session.request(runtime, types::Request{account, types::Reset{asked->revision}}, core, control));
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_FALSE(reset->corrupt_store);
  // What a recovery waits for: the positions of the connection that came back with the market.
  ASSERT_TRUE(connected()) << market().to_text();
  // Emptied so that a loop without any snapshot fails the assertion below and does not pass on the
  // value from before the reset. This loop waits for the synced notice, as an earlier snapshot may
  // still show another one.
  shown.reset();
  for (int i = 0; i < 3 && !(shown && shown->notice == kSyncedNotice); ++i) {
    reply = observe();
    if (reply && *reply) shown = **reply;
  }
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->corrupt_store);
  EXPECT_EQ(shown->notice, kSyncedNotice);
}

TEST_F(ObserveTest, AConfigurationRevisionChangeLatchesOnce) {
  ASSERT_TRUE(observe().has_value());
  {
    auto& bound = *session.shared().bound;
    // Changed in the bound copy alone, without a save. The step compares it with the binding it
    // last observed, latches, and then observes the new revision, so the following step finds no
    // difference.
    bound.saved.configuration_revision += 1;
  }
  std::uint64_t epoch = session.epoch();
  ASSERT_TRUE(observe().has_value());
  EXPECT_GT(session.epoch(), epoch);
  epoch = session.epoch();
  ASSERT_TRUE(observe().has_value());
  EXPECT_EQ(session.epoch(), epoch);
}

TEST_F(ObserveTest, WhileTheConnectionIsDownEveryStepLatchesAndNoRecoveryRuns) {
  ASSERT_TRUE(observe().has_value());
  // The refusal is set before the socket is dropped, because otherwise the core could reconnect at
  // once. The large count keeps further attempts failing for the whole test.
  sim.control("/keys/refuse", {{"status", 503},
                               {"body", json{{"code", "internal"}, {"detail", "Down."}}.dump()},
                               {"count", 1000}});
  sim.control("/socket/drop", json::object());
  ASSERT_TRUE(lane_b_test::eventually([&] {
    return market().connection != exchange::ConnectionState::connected;
  }));
  // Two rounds show that a missing connection latches again on each step, unlike lost
  // availability, which latches once.
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t epoch = session.epoch();
    const auto before = sim.last_request();
    (void)observe();
    EXPECT_GT(session.epoch(), epoch);
    EXPECT_EQ(requests_to(before, "/v1/custom-subscriptions"), 0u);
  }
}

// A sync that nobody resumes is good for less than 60 seconds: at 59 s the step asks for nothing,
// and at 59 + 1 = 60 s it recovers afresh and the gate is ready again.
TEST_F(ObserveTest, ASyncNotResumedAgesOutAfterSixtySecondsAndRecoveryRunsAgain) {
  ASSERT_TRUE(observe().has_value());
  auto before = sim.last_request();
  clock.advance(59s);
  ASSERT_TRUE(observe().has_value());
  EXPECT_EQ(requests_to(before, "/v1/custom-subscriptions"), 0u);
  before = sim.last_request();
  clock.advance(1s);
  ASSERT_TRUE(observe().has_value());
  EXPECT_EQ(requests_to(before, "/v1/custom-subscriptions"), 1u);
  EXPECT_TRUE(controller().gate().ready());
}

// A clock that always reads one server time.
class FixedClock final : public dependencies::Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  // Ignores the snapshot, so the age of the risk is exactly the offset the test chose.
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot&) const override { return now_; }

 private:
  std::int64_t now_;
};

TEST_F(ObserveTest, WhilePublishingTheRiskIsReadAgainOnceThirtySecondsOld) {
  ASSERT_TRUE(observe().has_value());
  ASSERT_TRUE(controller().gate().resume(binding(), state().server_clock->reading));
  const std::int64_t as_of = state().recovery->risk.risk.as_of;
  // The limit is inclusive: a risk 29,999 ms old is kept and one 30,000 ms old is read again.
  for (const auto& [age, reread] : std::vector<std::pair<std::int64_t, bool>>{{29'999, false}, {30'000, true}}) {
    session.shared().clock = std::make_shared<FixedClock>(as_of + age);
    {
      const std::lock_guard lock(session.shared().runtime_mutex);
      // Puts back the original reading time, against which the fixed clock's age is measured,
      // whatever the steps before have stored.
      session.shared().runtime.recovery->risk.risk.as_of = as_of;
    }
    const auto before = sim.last_request();
    ASSERT_TRUE(observe().has_value());
    EXPECT_EQ(requests_to(before, "/v1/custom-risk"), reread ? 1u : 0u) << age;
    // A second sign beside the request count: a new reading carries its own time, so the stored
    // one has to differ exactly when the risk was read again.
    EXPECT_EQ(state().recovery->risk.risk.as_of != as_of, reread) << age;
  }
}

TEST_F(ObserveTest, AnActionLeftUncertainWhilePublishingPausesTheLaneSaysWhyAndSyncs) {
  const auto rfq_id = sim.offer();
  ASSERT_TRUE(observe().has_value());
  ASSERT_TRUE(controller().gate().resume(binding(), state().server_clock->reading));
  ASSERT_TRUE(controller().gate().enabled());
  // A quote whose answer never came, and nobody left to ask again: every later publication
  // would be refused while the journal holds it.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/quotes"},
                              {"mode", "drop_after_apply"}});
  auto bearer = sim.bearer(key);
  ASSERT_TRUE(sim.run([](controller::Controller& c, std::shared_ptr<transport::Bearer> b,
                         custom::gateway::Submit submit) -> boost::asio::awaitable<bool> {
    // The lock is released when the coroutine ends, so the following step can take the journal and
    // settle the entry.
    auto locked = co_await c.lock_journal();
    if (!locked.journal.insert(b->account(), b->key_id(), submit, {}, {})) co_return false;
    auto ack = co_await controller::send(locked.journal, *b, submit, submit.update_id);
    co_return !ack.has_value();
  }(controller(), bearer, custom::gateway::Submit{4243, rfq_id, "3.25", sim.now() + 30'000, std::nullopt})));

  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(*reply);
  // One step does it all: it finds the uncertain entry, pauses publication, settles with the
  // exchange and syncs. Hence the gate is ready but no longer enabled.
  EXPECT_TRUE((*reply)->paused);
  EXPECT_FALSE(controller().gate().enabled());
  // Settled with the exchange in the same step, and the notice keeps the reason.
  EXPECT_TRUE(controller().gate().ready());
  EXPECT_EQ(notice(),
            "An uncertain maker action paused Make. Exchange sync complete. Explicit Resume is required before "
            "Make can publish.");
  // Looks at the journal itself under its lock, since a notice alone would not prove that the
  // entry was settled.
  const bool settled = sim.run([](controller::Controller& c) -> boost::asio::awaitable<bool> {
    auto locked = co_await c.lock_journal();
    co_return std::ranges::none_of(locked.journal.mutations(),
                                   [](const journal::Mutation& m) { return controller::uncertain(m.phase); });
  }(controller()));
  EXPECT_TRUE(settled);
  // Resume brings publication back, and the next sync says only what it says.
  ASSERT_TRUE(controller().gate().resume(binding(), state().server_clock->reading));
  EXPECT_TRUE(controller().gate().enabled());
}

}  // namespace
}  // namespace lane_b::make
