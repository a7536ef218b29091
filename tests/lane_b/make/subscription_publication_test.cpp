// Publishing a subscription against the simulated exchange, through the real bound transport: the
// exchange's read-back that confirms it, the disable settled locally, the refusals before anything
// is sent, a mutation that could not be journaled, a lost answer and the exchange's refusal.

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/local_fixture.hpp"
#include "lane_b/make/session_fixture.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

namespace custom = exchange::custom;
using local_test::at;
using types::ErrorCode;
using types::OperationPhase;
using types::RemoteState;
using Reply = std::expected<types::MakeSnapshot, types::MakeError>;

// Both notices are compared with `reply->notice` as exact text, so rewording either sentence in
// the session means changing it here too.
constexpr std::string_view kConfirmed = "Subscription confirmed by the exchange. Make trading remains paused.";
constexpr std::string_view kUncertain =
    "Subscription outcome is uncertain. Its exact identity is saved for an exchange status check.";

// Drives one bound session from settings to publication. The usual path is `staged` for a new
// draft, `apply` to turn it into an operation, then `publish` to send that operation; the tests
// then compare the cached state, the saved store, the journal and the simulator's request log.
// Applied settings come first, in `SetUp`, so the tests begin at the subscription itself.
class Publication : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // A fatal assertion in the base `SetUp` returns from that function alone, so without this
    // check the lines below would run on a half-built session.
    if (HasFatalFailure()) return;
    facts_ = facts();
    // Settings go through the same two steps as a subscription: staging yields a draft with its
    // own revision, and applying must name that revision.
    const auto staged = done(types::StageSettings{0, local_test::btc_settings()});
    ASSERT_TRUE(staged.settings_draft);
    done(types::ApplySettings{0, staged.settings_draft->revision});
  }

  // Runs one action to its end on the runtime. The store revision is read afresh for each call and
  // handed to `at` with the input, which is why callers can write 0 as the first field of their
  // inputs.
  Reply act(types::Input input) {
    return runtime.block_on(session.execute(runtime, types::Request{account, at(std::move(input), revision())},
                                            facts_, control));
  }
  // For steps that must succeed. It uses EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value; after a failure the test goes on with an empty snapshot.
  types::MakeSnapshot done(types::Input input) {
    auto reply = act(std::move(input));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : types::MakeSnapshot{};
  }
  // Before a store is bound there is no revision to read, so 0 stands in and the first action can
  // still be built.
  std::uint64_t revision() { return session.shared().bound ? session.shared().bound->saved.revision : 0; }
  // Needs a bound store. The reference points into the session's live state, so values that must
  // survive a later action have to be copied out first.
  store::Saved& cached() { return session.shared().bound->saved; }

  // A new subscription staged from the fixture draft (or `draft`); its id.
  std::string staged(std::optional<types::SubscriptionDraft> draft = std::nullopt) {
    // A copy, not a reference: the next line changes the live map, and the new id is found as the
    // key that this copy lacks.
    const auto before = session.shared().bound ? cached().subscriptions : types::Subscriptions{};
    // The empty second field asks for a new subscription; `reapply` passes an existing id there
    // instead.
    done(types::StageSubscription{0, std::nullopt, draft.value_or(local_test::draft())});
    for (const auto& [id, record] : cached().subscriptions) {
      if (!before.contains(id)) return id;
    }
    ADD_FAILURE() << "nothing staged";
    return {};
  }
  void apply(const std::string& id) {
    // The subscription must have a staged draft, since its `draft_revision` is dereferenced to say
    // which draft is being applied.
    done(types::ApplySubscription{0, *cached().subscriptions.at(id).draft_revision, id});
  }
  // Stages the subscription's fixture draft again and applies it: a new upsert to publish.
  void reapply(const std::string& id) {
    done(types::StageSubscription{0, id, local_test::draft()});
    apply(id);
  }
  // Calls the sending step directly and returns the reply unchecked, unlike `done`, because
  // several tests expect an error from it.
  Reply publish(const std::string& id) {
    return runtime.block_on(session.send_subscription(runtime, id, session.transport_for_account(account),
                                                      facts_, control));
  }
  // Applying, disabling and reapplying can leave several operations with the same `resource_id`,
  // so the scan runs to the end and keeps the last. The id must have at least one operation.
  const store::Operation& operation_of(const std::string& id) {
    const store::Operation* last = nullptr;
    for (const auto& operation : cached().operations) {
      if (operation.view.resource_id == id) last = &operation;
    }
    return *last;
  }
  std::vector<journal::Mutation> journaled() {
    // The controller comes in as a parameter, so the coroutine's own frame holds a `shared_ptr` to
    // it. The list is read while the journal is locked and returned by value, so it stays usable
    // after the lock is released.
    return runtime.block_on([](std::shared_ptr<controller::Controller> c) -> boost::asio::awaitable<std::vector<journal::Mutation>> {
      auto locked = co_await c->lock_journal();
      co_return locked.journal.mutations();
    }(session.controller(runtime, facts_).value()));
  }
  // Take `since` from `sim.last_request()` just before the step under test. The read-back is a GET
  // on the same path, so the method has to be compared as well as the path.
  std::size_t subscription_posts(std::int64_t since) {
    std::size_t n = 0;
    for (const auto& r : sim.requests(since)) {
      n += r.at("method") == "POST" && r.at("path") == "/v1/custom-subscriptions" ? 1 : 0;
    }
    return n;
  }

  // One set of facts serves the actions, the publication and the controller lookup.
  Facts facts_;
};

TEST_F(Publication, AnAppliedSubscriptionIsReadBackAndConfirmedAndADisableRecordsTheExchangeVersion) {
  const std::string id = staged();
  apply(id);
  // Taken after applying, so the later comparison shows that publishing itself moved the revision
  // on.
  const std::uint64_t applied_at = revision();
  auto reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, kConfirmed);
  EXPECT_GT(reply->revision, applied_at);
  EXPECT_EQ(reply->revision, store::load(store_path())->revision);  // the reply shows what is saved
  const auto& view = cached().subscriptions.at(id);
  ASSERT_TRUE(view.server_id);
  EXPECT_EQ(view.remote_state, RemoteState::confirmed);
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::confirmed);
  // The exchange's version is stored apart from the local `version`: 1 after the first
  // publication, 2 after the disable below.
  EXPECT_EQ(cached().server_subscription_versions.at(id), 1u);
  const auto mutations = journaled();
  ASSERT_EQ(mutations.size(), 1u);
  // The idempotency key is the journal's numeric update id written in decimal. This equality ties
  // the saved operation to its journal entry.
  EXPECT_EQ(std::to_string(mutations[0].update_id), operation_of(id).view.client_idempotency_key);
  EXPECT_EQ(mutations[0].phase, OperationPhase::confirmed);

  // Copied as a string because `view` refers into the live map, which the disable and the second
  // publication go on to change.
  const std::string server_id = *view.server_id;
  // A disable names the subscription's current `version`, where applying names a draft revision.
  done(types::DisableSubscription{0, cached().subscriptions.at(id).version, id});
  reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, kConfirmed);
  EXPECT_EQ(cached().subscriptions.at(id).server_id, server_id);  // the same subscription, disabled
  EXPECT_EQ(cached().subscriptions.at(id).remote_state, RemoteState::disabled);
  EXPECT_EQ(cached().server_subscription_versions.at(id), 2u);
  // Read from disk again, so the new version is known to be saved and not just cached.
  EXPECT_EQ(store::load(store_path())->server_subscription_versions.at(id), 2u);
}

TEST_F(Publication, ADisableOfASubscriptionNeverPublishedIsSettledHereAndSendsNothing) {
  const std::string id = staged();
  apply(id);
  done(types::DisableSubscription{0, cached().subscriptions.at(id).version, id});
  // Both markers are taken after the disable, so what follows measures `publish` alone.
  const auto since = sim.last_request();
  const std::uint64_t before = revision();
  auto reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, "Unpublished local subscription disabled.");
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::confirmed);
  EXPECT_GT(reply->revision, before);
  EXPECT_EQ(subscription_posts(since), 0u);
  // No journal entry either: the operation ends as confirmed without an update ever being recorded
  // for sending.
  EXPECT_TRUE(journaled().empty());
}

TEST_F(Publication, WhatCannotBeSentIsRefusedBeforeAnythingIsSavedOrSent) {
  const std::string id = staged();
  apply(id);
  const types::MakeError unavailable(ErrorCode::unavailable, types::sentence::kUnavailable);
  // Each case damages the bound state in memory through `change`, publishes `subscription` and
  // expects exactly `error`.
  struct Case {
    std::string name;
    std::function<void(Bound&)> change;
    std::string subscription;
    types::MakeError error;
  };
  // The operations are reached with `back()`, which is the one made by the `apply` above. Input
  // that cannot be turned into a request gives `invalid_input`; having nothing to send, or no
  // usable store, gives `unavailable`; a missing subscription gives `notFound` even though its
  // operation is still there.
  const Case cases[] = {
      {"a key that is not a decimal number",
       [&](Bound& b) { b.saved.operations.back().view.client_idempotency_key = "12a"; }, id,
       types::invalid_input()},
      {"an operation without its draft", [&](Bound& b) { b.saved.operations.back().subscription.reset(); }, id,
       types::invalid_input()},
      {"no unsent operation", [&](Bound& b) { b.saved.operations.back().view.phase = OperationPhase::failed; }, id,
       unavailable},
      {"another subscription", [](Bound&) {}, std::string(32, 'f'), unavailable},
      {"a missing subscription", [&](Bound& b) { b.saved.subscriptions.erase(id); }, id,
       types::MakeError(ErrorCode::notFound, types::sentence::kNotFound)},
      {"an unreadable store", [](Bound& b) { b.corrupt = true; }, id, unavailable},
      {"another account's store", [](Bound& b) { b.account_id = "someone-else"; }, id, unavailable},
  };
  // Whole copy of the healthy state, put back before each case so that one case's damage does not
  // carry over to the next.
  const Bound original = *session.shared().bound;
  const auto bytes = local_test::read_bytes(store_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.shared().bound = original;
    c.change(*session.shared().bound);
    // Taken after the damage. The cached state is compared with this copy, while the file is
    // compared with the earlier bytes, because `change` touches memory alone.
    const Bound changed = *session.shared().bound;
    const auto since = sim.last_request();
    auto reply = publish(c.subscription);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(session.shared().bound->saved, changed.saved);
    EXPECT_EQ(local_test::read_bytes(store_path()), bytes);
    EXPECT_EQ(subscription_posts(since), 0u);
  }
  EXPECT_TRUE(journaled().empty());
}

TEST_F(Publication, AReadBackWithAnotherPayoutLeavesTheSubscriptionUncertain) {
  const std::string id = staged();
  apply(id);
  ASSERT_TRUE(publish(id));
  const std::string server_id = *cached().subscriptions.at(id).server_id;

  // The exchange's listing as it stands, with the payout of ours changed.
  auto page = sim.run(sim.bearer(key)->subscriptions(std::nullopt));
  // The altered listing starts from a real page, so the payout is the one difference that can
  // cause the mismatch.
  ASSERT_TRUE(page);
  for (auto& listed : page->subscriptions) {
    if (listed.subscription_id == server_id) listed.filters.max_payout_usd = agent::rfq::limits::Usd::parse("499").value();
  }
  reapply(id);
  // Replaces the next GET alone. The POST still reaches the simulator and is answered, and the
  // doctored page then arrives as the read-back.
  sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-subscriptions"}, {"status", 200},
                              {"body", util::json::to_value(*page)}});
  auto reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, kUncertain);
  // Two separate states: the operation is confirmed because the exchange answered it, while the
  // subscription is uncertain because the listing does not agree with what was sent.
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::confirmed);
  EXPECT_EQ(cached().subscriptions.at(id).remote_state, RemoteState::uncertain);
  EXPECT_EQ(cached().subscriptions.at(id).server_id, server_id);
  EXPECT_EQ(cached().server_subscription_versions.at(id), 1u);  // the version of the first publication
}

TEST_F(Publication, ALostAnswerLeavesTheOperationUnknownWithItsIdentityJournaled) {
  const std::string id = staged();
  apply(id);
  // The POST gets no answer back, so the session cannot tell whether the exchange acted on it.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-subscriptions"}, {"mode", "drop_after_apply"}});
  auto reply = publish(id);
  // An unknown outcome is a normal reply carrying a notice, not an error; the operation's phase
  // holds the uncertainty.
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, kUncertain);
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::unknown);
  EXPECT_EQ(cached().subscriptions.at(id).remote_state, RemoteState::uncertain);
  const auto mutations = journaled();
  ASSERT_EQ(mutations.size(), 1u);
  // The same identity must stay in the journal and in the operation, since a later status check
  // has nothing else to ask about.
  EXPECT_EQ(std::to_string(mutations[0].update_id), operation_of(id).view.client_idempotency_key);
  EXPECT_EQ(mutations[0].phase, OperationPhase::unknown);
  EXPECT_EQ(store::load(store_path())->operations.back().view.phase, OperationPhase::unknown);
}

// A mutation that never reached the journal cannot have left: the operation is unsent again, so
// neither the subscription's actions nor Reset are held up by it.
TEST_F(Publication, BehindAnUncertainQuoteTheOperationIsUnsentAgainAndResetStaysAllowed) {
  // Puts a quote straight into the journal without sending it. It has no known outcome, and that
  // keeps the subscription's own mutation from being journaled.
  const auto quote = runtime.block_on([](std::shared_ptr<controller::Controller> c, std::shared_ptr<transport::Transport> t,
                                         std::string rfq_id, std::int64_t until) -> boost::asio::awaitable<bool> {
    auto locked = co_await c->lock_journal();
    const custom::gateway::Command submit(custom::gateway::Submit{4242, rfq_id, "3.25", until, std::nullopt});
    co_return locked.journal.insert(t->account(), t->key_id(), submit, {}, {}).has_value();
  }(session.controller(runtime, facts_).value(), session.transport_for_account(account), sim.offer(60), sim.now() + 30'000));
  ASSERT_TRUE(quote);

  const std::string id = staged();
  apply(id);
  const auto remote_before = cached().subscriptions.at(id).remote_state;
  const auto since = sim.last_request();
  auto reply = publish(id);
  ASSERT_FALSE(reply);
  // An error this time, unlike the lost answer, because nothing left the process.
  EXPECT_EQ(reply.error(), types::MakeError(ErrorCode::unavailable, types::sentence::kUnavailable));
  EXPECT_EQ(subscription_posts(since), 0u);
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::unsent);
  EXPECT_EQ(cached().subscriptions.at(id).remote_state, remote_before);
  // The return to unsent must reach the disk too, and the cached revision must agree with the
  // saved one.
  const auto saved = store::load(store_path());
  EXPECT_EQ(saved->operations.back().view.phase, OperationPhase::unsent);
  EXPECT_EQ(saved->revision, revision());
  EXPECT_EQ(journaled().size(), 1u);  // only the quote

  // Reset succeeds and clears the operations, which shows that the failed attempt does not hold it
  // up.
  auto reset = act(types::Reset{});
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_TRUE(cached().operations.empty());
}

TEST_F(Publication, AnExchangeRefusalFailsTheOperationAndKeepsTheExchangeIdAndState) {
  const std::string id = staged();
  apply(id);
  // A first successful publication gives the subscription an exchange id and state for the refusal
  // to preserve.
  ASSERT_TRUE(publish(id));
  const std::string server_id = *cached().subscriptions.at(id).server_id;
  reapply(id);
  // Read after `reapply`, so the comparison covers just what the refused publication does.
  const auto remote_before = cached().subscriptions.at(id).remote_state;
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-subscriptions"}, {"mode", "error_ack"},
                              {"rule", "subscription_range"}});
  auto reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  // A refusal is also a normal reply; the notice ends with the rule name that the exchange
  // returned.
  EXPECT_EQ(reply->notice, "Exchange declined this action: subscription_range");
  EXPECT_EQ(operation_of(id).view.phase, OperationPhase::failed);
  EXPECT_EQ(cached().subscriptions.at(id).server_id, server_id);
  EXPECT_EQ(cached().subscriptions.at(id).remote_state, remote_before);
  // The journal now holds both publications, and the refused one is the last.
  EXPECT_EQ(journaled().back().phase, OperationPhase::failed);

  // Applied again, it updates the same exchange subscription rather than creating a second.
  reapply(id);
  reply = publish(id);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->notice, kConfirmed);
  EXPECT_EQ(cached().subscriptions.at(id).server_id, server_id);
  auto page = sim.run(sim.bearer(key)->subscriptions(std::nullopt));
  ASSERT_TRUE(page);
  // Counts the exchange's own listing by description. A second subscription created by mistake
  // would carry the same description and make this 2.
  EXPECT_EQ(std::ranges::count(page->subscriptions, local_test::draft().description,
                               [](const custom::maker::Subscription& s) { return s.filters.description; }),
            1);
}

}  // namespace
}  // namespace lane_b::make
