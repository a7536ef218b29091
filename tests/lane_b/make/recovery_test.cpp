// Recovery against the simulated exchange: the drain settles what the exchange can prove, the
// withdraw-all is resent under its own id, quiescing withdraws until nothing is live, and a
// reconciliation ends with a sync in the gate. A journal per test in a temporary folder.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "exchange/custom/gateway/maker/maker_error.hpp"
#include "lane_b/make/controller_fixture.hpp"

namespace lane_b::make::controller {
namespace {

using custom::gateway::Command;
using custom::gateway::maker::MakerError;

// The answer of a drain or a quiesce that ends without proof that nothing is left live.
const MakeError kMayBeLive(ErrorCode::unavailable,
                           "Quotes may still be live: Retry withdraw. Exchange sync has not completed.");
// The answer when the gate was latched during the work, or when a reconciliation could not confirm
// its withdraw-all.
const MakeError kGateRefusal(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");

// Journals a mutation as if it had been sent and its answer never came.
asio::awaitable<std::expected<std::size_t, MakeError>> journal_unsent(Controller& controller, std::string account,
                                                                      std::string key_id, Command command) {
  // The insert happens under the journal's lock, which is held until the coroutine returns.
  // Nothing is sent, so the entry stays inFlight, just as after a lost answer.
  auto locked = co_await controller.lock_journal();
  co_return locked.journal.insert(account, key_id, command, {}, {});
}

// The terms are the same on each call and only the update id differs, so many subscriptions can be
// made from a range of ids.
custom::gateway::Subscription subscription(std::uint64_t id) {
  return custom::gateway::Subscription{id, std::nullopt, false, "Recovery", {"BTCUSDT"}, false,
                                       {custom::BlockKind::digital}, 900'000, 3'600'000, "50", 1};
}

// Tests build two kinds of past here: entries that exist only in the journal, and quotes that the
// exchange really holds. Comparing the journal phases with the exchange's mutation log then shows
// what recovery resent.
class RecoveryTest : public ControllerFixture {
 protected:
  // Empty strings stand for the current account and key. Naming another one makes the entry look
  // left over from an earlier binding.
  void unsent(Command command, std::string account = "", std::string key_id = "") {
    auto at = sim.run(journal_unsent(*controller, account.empty() ? *key.account_id : account,
                                     key_id.empty() ? *key.key_id : key_id, std::move(command)));
    ASSERT_TRUE(at.has_value()) << at.error().message;
  }
  lifecycle::Binding binding(const keychain::DeviceKey& k) { return {*k.account_id, *k.key_id, 1, 1}; }
  std::string quote_id(const custom::Ack& ack) { return ack.quote_id.value(); }
  // Submits straight to the exchange and leaves the journal alone, so the quote is live there
  // without an entry here. A refusal throws from value().
  custom::Ack quoted(std::uint64_t id, const std::string& rfq_id) {
    return sim.run(bearer->mutate(submit(id, rfq_id))).value();
  }
};

TEST_F(RecoveryTest, TheDrainSettlesWhatTheExchangeProvesAndStopsAtWhatItDoesNot) {
  const auto expired_rfq = sim.offer();
  // Its validity ended one millisecond ago, so a resend could no longer make a live quote.
  unsent(custom::gateway::Submit{1001, expired_rfq, "3.25", sim.now() - 1, std::nullopt});
  const auto rfq = sim.offer();
  const auto live = quoted(1002, rfq);
  // The quote was only just submitted, so version 5 cannot match and the exchange answers with a
  // quote_version conflict. That refusal is proof that the update was not applied.
  unsent(custom::gateway::Update{1003, rfq, quote_id(live), 5, "3.30", sim.now() + 30'000, std::nullopt});
  const auto refused_rfq = sim.offer();
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + refused_rfq + "/quotes"},
                              {"mode", "error_ack"}, {"rule", "not_routed"}});
  unsent(submit(1004, refused_rfq));
  // Update id 1002 went out with another payload: the exchange refuses, which proves nothing.
  unsent(custom::gateway::Withdraw{1002, rfq, quote_id(live), 1});
  // Journaled last to show where the drain stops: it works in insertion order and never gets past
  // 1002.
  unsent(submit(1005, sim.offer()));

  const auto before = sim.last_mutation();
  auto drained = sim.run(controller->drain(*bearer));
  EXPECT_EQ(drained.error(), kMayBeLive);
  EXPECT_EQ(entry(1001).phase, OperationPhase::failed);  // expired: not resent
  // No exchange answer decided this one, so there is no receipt to keep.
  EXPECT_EQ(entry(1001).receipt, nullptr);
  EXPECT_EQ(entry(1003).phase, OperationPhase::failed);
  EXPECT_EQ(*entry(1003).receipt,
            custom::gateway::maker::to_json(MakerError{MakerError::Kind::exchange, 409,
                                                       custom::gateway::PreviewCode::conflict, "quote_version"}));
  EXPECT_EQ(entry(1004).phase, OperationPhase::confirmed);  // a refusal on a resend settles it
  EXPECT_EQ(entry(1004).receipt->at("status"), "error");
  EXPECT_EQ(entry(1002).phase, OperationPhase::inFlight);
  EXPECT_EQ(entry(1005).phase, OperationPhase::inFlight);  // the drain stopped before it
  std::vector<std::uint64_t> resent;
  for (const auto& m : sim.mutations(before)) resent.push_back(m.at("update_id"));
  // 1001 is missing because it had expired, and 1005 because the unproven 1002 ended the run. The
  // log does hold the refused requests.
  EXPECT_EQ(resent, (std::vector<std::uint64_t>{1003, 1004, 1002}));
}

TEST_F(RecoveryTest, ABadAnswerToAResendSettlesNothing) {
  // Each plan spoils one answer in its own way: unreadable, too large, echoing something else,
  // incomplete, an idempotency conflict, or lost after the exchange applied the request. None of
  // them says what became of the submission, so the entry has to stay inFlight.
  const json plans[] = {{{"status", 200}, {"body", "{not json"}},
                        {{"mode", "oversized"}},
                        {{"mode", "wrong_echo"}},
                        {{"status", 200}, {"body", {{"update_id", 1}, {"operation", "custom_quote_submit"}}}},
                        {{"status", 409}, {"body", {{"code", "conflict"}, {"detail", "No."}, {"rule", "idempotency_conflict"}}}},
                        {{"mode", "drop_after_apply"}}};
  std::uint64_t id = 1100;
  for (const auto& plan : plans) {
    // A new RFQ per plan keeps the planned route and the quote apart from earlier rounds. Each
    // round must also end confirmed, since a drain stops at the first entry it cannot settle and
    // would not reach the next plan's.
    const auto rfq_id = sim.offer();
    unsent(submit(++id, rfq_id));
    json route = plan;
    route["method"] = "POST";
    route["path"] = "/v1/custom-rfqs/" + rfq_id + "/quotes";
    sim.control("/route/next", route);
    EXPECT_EQ(sim.run(controller->drain(*bearer)).error(), kMayBeLive) << plan.dump();
    EXPECT_EQ(entry(id).phase, OperationPhase::inFlight) << plan.dump();
    // The next run finds the exchange's own answer and settles it.
    ASSERT_TRUE(sim.run(controller->drain(*bearer)).has_value()) << plan.dump();
    EXPECT_EQ(entry(id).phase, OperationPhase::confirmed) << plan.dump();
  }
}

TEST_F(RecoveryTest, AnEntryOfAReplacedKeyIsNeverResentButAnExpiredQuoteIsSettledFirst) {
  // The expired submission is settled even though its key is gone, because that takes no resend.
  // The other two entries cannot be settled that way.
  unsent(custom::gateway::Submit{1001, sim.offer(), "3.25", sim.now() - 1, std::nullopt}, "", "replaced-key");
  unsent(submit(1002, sim.offer()), "", "replaced-key");
  unsent(subscription(1003), "", "replaced-key");
  const auto before = sim.last_mutation();
  auto touched = sim.run(controller->drain(*bearer));
  ASSERT_TRUE(touched.has_value()) << touched.error().message;
  // The drain succeeds here, and its true result tells the caller that entries remain which the
  // current key must cover with a withdraw-all.
  EXPECT_TRUE(*touched);  // left to a withdraw-all of the current key
  EXPECT_EQ(entry(1001).phase, OperationPhase::failed);
  EXPECT_EQ(entry(1002).phase, OperationPhase::inFlight);
  EXPECT_EQ(entry(1003).phase, OperationPhase::inFlight);
  EXPECT_TRUE(sim.mutations(before).empty());
}

TEST_F(RecoveryTest, AnEntryOfAnotherAccountStopsTheDrainBeforeAnyRead) {
  unsent(submit(1001, sim.offer()), "another-account");
  // Counts from the last request, not the last mutation, so that even a read sent before the
  // account check would fail the test.
  const auto before = sim.last_request();
  EXPECT_EQ(sim.run(controller->drain(*bearer)).error(), kMayBeLive);
  EXPECT_TRUE(sim.requests(before).empty());
}

TEST_F(RecoveryTest, ReconciliationResendsTheUncertainWithdrawAllUnderItsIdAndRecordsTheSync) {
  // Nothing uncertain: no withdraw-all at all.
  auto snapshot = sim.run(controller->reconcile(*bearer, binding(key)));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_TRUE(sim.mutations().empty());
  EXPECT_TRUE(controller->gate().ready());
  // A recorded sync makes the gate ready but does not enable it. The two states are separate.
  EXPECT_FALSE(controller->gate().enabled());

  const auto rfq = sim.offer();
  quoted(1001, rfq);
  unsent(custom::maker::WithdrawAll{1007});
  // Takes back the readiness of the first reconciliation, so the last check can only pass through
  // the second one.
  controller->gate().latch();
  snapshot = sim.run(controller->reconcile(*bearer, binding(key)));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  const auto log = sim.mutations();
  // The log holds the quote 1001 and the withdraw-all 1007. A third line would mean that recovery
  // had sent a new withdraw-all beside the uncertain one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.back().at("operation"), "custom_quotes_withdraw_all");
  EXPECT_EQ(log.back().at("update_id"), 1007);
  EXPECT_EQ(entry(1007).phase, OperationPhase::confirmed);
  EXPECT_EQ(snapshot->risk.risk.live_quote_count, 0u);
  // The withdrawal ends the quote, not the request, so the RFQ is still listed with no live quote.
  ASSERT_EQ(snapshot->entries.size(), 1u);
  EXPECT_EQ(snapshot->entries.front().offer.rfq_id, rfq);
  EXPECT_TRUE(controller->gate().ready());
}

TEST_F(RecoveryTest, EntriesOfARevokedKeyAreSettledByAWithdrawAllOfTheNewKey) {
  // Under key A a withdraw-all and a subscription whose answers never came; A is revoked.
  unsent(custom::maker::WithdrawAll{1001});
  unsent(subscription(1002));
  // With the key revoked, neither entry can be resent under the key that made it. Only an action
  // of the new key can settle them.
  sim.control("/keys/revoke", {{"key_id", *key.key_id}});
  const auto key_b = sim.create_key();
  const auto transport_b = sim.bearer(key_b);

  // Its answer dropped once: both stay uncertain, and so does the new withdraw-all.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-quotes/withdraw-all"}, {"mode", "drop_after_apply"}});
  // The exchange applied this withdraw-all but its answer was lost, so the reconciliation must not
  // record a sync or touch the old entries.
  auto first = sim.run(controller->reconcile(*transport_b, binding(key_b)));
  EXPECT_EQ(first.error(), kGateRefusal);
  EXPECT_EQ(entry(1001).phase, OperationPhase::inFlight);
  EXPECT_EQ(entry(1002).phase, OperationPhase::inFlight);
  EXPECT_FALSE(controller->gate().ready());

  auto second = sim.run(controller->reconcile(*transport_b, binding(key_b)));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  const auto log = sim.mutations();
  ASSERT_EQ(log.size(), 2u);  // the new key's withdraw-all and its resend, under one id
  EXPECT_EQ(log.at(0).at("key_id"), *key_b.key_id);
  // Resending under the same id lets the exchange recognise the request, so it is not a second
  // withdrawal.
  EXPECT_EQ(log.at(1).at("update_id"), log.at(0).at("update_id"));
  // The new key's withdraw-all was journaled after 1001 and 1002, so it is the last entry.
  const auto& withdraw = journal().mutations().back();
  EXPECT_EQ(withdraw.phase, OperationPhase::confirmed);
  EXPECT_EQ(withdraw.key_id, *key_b.key_id);
  for (std::uint64_t id : {1001, 1002}) {
    // The old entries end as failed and carry the receipt of the withdraw-all that covered them,
    // which keeps the proof with each entry.
    EXPECT_EQ(entry(id).phase, OperationPhase::failed) << id;
    EXPECT_EQ(*entry(id).receipt, *withdraw.receipt) << id;
  }
  EXPECT_TRUE(controller->gate().ready());
}

TEST_F(RecoveryTest, QuiescingSendsNothingWhenNothingIsLiveAndGivesUpAfterThreeReads) {
  EXPECT_TRUE(sim.run(controller->quiesce(*bearer)).has_value());
  EXPECT_TRUE(sim.mutations().empty());

  quoted(1001, sim.offer());
  // The next two withdraw-alls are answered but leave the quote live. Quiescing reads, withdraws,
  // reads, withdraws, reads a third time and gives up.
  sim.control("/custom/withdraw-nothing", {{"count", 2}});
  EXPECT_EQ(sim.run(controller->quiesce(*bearer)).error(), kMayBeLive);
  EXPECT_EQ(sim.mutations().size(), 3u);  // the quote and two withdraw-alls

  // Both ineffective withdrawals are used up, so the same call now clears the quote.
  EXPECT_TRUE(sim.run(controller->quiesce(*bearer)).has_value());
  EXPECT_EQ(sim.run(bearer->risk()).value().risk.live_quote_count, 0u);
}

TEST_F(RecoveryTest, ALatchWhileQuiescingWaitsEndsItAndLeavesTheEntryInFlight) {
  quoted(1001, sim.offer());
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-quotes/withdraw-all"}, {"mode", "hold_after_apply"}});
  // Started on the strand with a future, so that the test's thread is free to latch the gate while
  // the coroutine waits for the held answer.
  auto quiescing = asio::co_spawn(sim.runtime.strand(), controller->quiesce(*bearer), asio::use_future);
  // Latching before the request is out would test a refusal to send instead of an interrupted
  // wait.
  ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); }));
  controller->gate().latch();
  // The answer is still held at this point, so only the latch can have ended the wait.
  ASSERT_EQ(quiescing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(quiescing.get().error(), kGateRefusal);
  // The exchange may have applied the request, and here it did, so the entry stays open for a
  // later resend.
  EXPECT_EQ(journal().mutations().back().phase, OperationPhase::inFlight);
  sim.control("/route/release");

  // A latch while reconciliation reads ends it the same way, with no sync recorded.
  sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-subscriptions"}, {"mode", "hold_after_apply"}});
  auto reconciling =
      asio::co_spawn(sim.runtime.strand(), controller->reconcile(*bearer, binding(key)), asio::use_future);
  ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); }));
  controller->gate().latch();
  ASSERT_EQ(reconciling.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reconciling.get().error(), kGateRefusal);
  EXPECT_FALSE(controller->gate().ready());
  sim.control("/route/release");
}

TEST_F(RecoveryTest, ReconciliationReadsEverySubscriptionOverThreePages) {
  for (std::uint64_t id = 1001; id <= 1120; ++id) {
    ASSERT_TRUE(sim.run(bearer->mutate(subscription(id))).has_value()) << id;
  }
  const auto before = sim.last_request();
  auto snapshot = sim.run(controller->reconcile(*bearer, binding(key)));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  // The loop made 120 subscriptions, ids 1001 to 1120, and the demo one brings the total to 121.
  EXPECT_EQ(snapshot->subscriptions.size(), 121u);  // with the demo subscription
  int pages = 0;
  // Matches on the start of the path, so a page request counts whatever follows it. Each match
  // adds 1.
  for (const auto& r : sim.requests(before)) pages += r.at("path").get<std::string>().starts_with("/v1/custom-subscriptions");
  EXPECT_EQ(pages, 3);

  sim.control("/custom/pages", {{"kind", "repeat_entry"}});
  // Latched first, so the gate's earlier sync cannot stand in for the one that the faulty pages
  // prevent.
  controller->gate().latch();
  EXPECT_EQ(sim.run(controller->reconcile(*bearer, binding(key))).error().message,
            "Exchange status checks are unavailable. Make stays paused.");
}

}  // namespace
}  // namespace lane_b::make::controller
