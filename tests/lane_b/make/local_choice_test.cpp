/*
 * Tests the maker actions that are settled locally: choosing a subscription for an RFQ, declining
 * one, and checking the calculation engine. The choice and decline tests start from three admitted
 * RFQs that wait for a choice, push items into other states by rewriting the saved store, then
 * compare the reply, the cached state and the stored data. The calculation test swaps in a pool
 * whose check can change the session halfway through, which shows when an answer is still
 * accepted. Refusals are compared by their whole error, not just by failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "agent/rfq/calculation/runtime.hpp"
#include "agent/rfq/pool.hpp"
#include "local_fixture.hpp"

namespace lane_b::make::local_test {
namespace {

using types::ErrorCode;
using types::HandlingMode;
using types::InboxStatus;
using types::MakeError;

namespace sentence = types::sentence;

// Returns a reference into the snapshot, so the snapshot must outlive its use; a temporary one
// lasts only to the end of the full expression. A missing RFQ throws, which fails the test instead
// of reading a wrong item.
const types::InboxItem& item(const types::MakeSnapshot& snapshot, const std::string& rfq_id) {
  for (const auto& entry : snapshot.inbox) {
    if (entry.rfq_id == rfq_id) return entry;
  }
  throw std::runtime_error("no item " + rfq_id);
}

// Two reviewed subscriptions that both match every routed offer, one approving requests and one
// approving quotes, so that each routed RFQ waits for a choice.
class LocalChoice : public LocalActions {
 protected:
  // Settings and both subscriptions have to be in place before the snapshot action admits the
  // offers, since two matches are what leave an item at needsChoice. The assertions stop a test
  // whose starting state is wrong.
  void SetUp() override {
    apply_settings();
    requests = applied_subscription(HandlingMode::approveRequests);
    quotes = applied_subscription(HandlingMode::approveQuotes);
    facts.offers = {routed("r1"), routed("r2"), routed("r3")};
    const auto admitted = done(types::Snapshot{});
    ASSERT_EQ(admitted.inbox.size(), 3u);
    for (const auto& entry : admitted.inbox) ASSERT_EQ(entry.status, InboxStatus::needsChoice);
  }
  // Meant for use inside a rewrite callback, on the store being edited; an unknown id throws.
  types::InboxItem& held(const std::string& rfq_id, store::Saved& saved) {
    return saved.inbox.at(rfq_id);
  }

  // Ids of the two subscriptions, named for what each one has approved.
  std::string requests;
  std::string quotes;
};

// Only r1 is chosen, so r2 still waiting shows that a choice does not spread to other RFQs matched
// by the same subscriptions.
TEST_F(LocalChoice, AChoiceSettlesTheModeAndIsSaved) {
  const std::uint64_t before = revision();
  const auto chosen = done(types::ChooseSubscription{0, "r1", requests});
  EXPECT_FALSE(chosen.notice);
  EXPECT_GT(chosen.revision, before);
  const auto& r1 = item(chosen, "r1");
  EXPECT_EQ(r1.selected_subscription_id, requests);
  EXPECT_EQ(r1.mode, HandlingMode::approveRequests);
  EXPECT_EQ(r1.status, InboxStatus::awaitingRequestApproval);
  EXPECT_EQ(item(chosen, "r2").status, InboxStatus::needsChoice);
  // The choice is tied to the configuration revision it was made under.
  EXPECT_EQ(cached().inbox.at("r1").selection_revision, cached().configuration_revision);
  // Written with the item; the choice's configuration revision is kept in memory only.
  EXPECT_NE(read_bytes(store_path()).find(R"("selectedSubscriptionId":")" + requests + '"'),
            std::string::npos);
}

TEST_F(LocalChoice, RefusedChoicesKeepTheStore) {
  const std::string disabled = applied_subscription();
  // Disabling needs the subscription's current version, read from the cached store just before.
  done(types::DisableSubscription{0, cached().subscriptions.at(disabled).version, disabled});
  rewrite([&](store::Saved& saved) {
    held("r2", saved).status = InboxStatus::closed;
    held("r3", saved).status = InboxStatus::declined;
    // As an older snapshot showed it: the disabled subscription still listed as matching.
    held("r1", saved).matching_subscription_ids.push_back(disabled);
  });
  // Four of the five cases share this error; only an RFQ missing from the inbox is reported as not
  // found.
  const MakeError choice(ErrorCode::choiceRequired, sentence::kChoiceRequired);
  const struct {
    const char* name;
    types::ChooseSubscription input;
    MakeError error;
  } cases[] = {
      {"an RFQ the inbox does not hold",
       {0, "r9", requests},
       MakeError(ErrorCode::notFound, sentence::kNotFound)},
      {"a closed item", {0, "r2", requests}, choice},
      {"a declined item", {0, "r3", requests}, choice},
      {"a subscription that matches no more", {0, "r1", disabled}, choice},
      {"an unknown subscription", {0, "r1", std::string(32, '0')}, choice},
  };
  // The closed and declined items are tried with a matching subscription, so their status causes
  // the refusal. r1 is still open to a choice, so there the subscription causes it. All cases run
  // on one store, which works because a refusal leaves it unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.input, c.error);
  }
}

// Covers an item still being priced, one with a quote under review and one with a live quote. The
// first two hold only local work and can be declined; the third has a published quote and is
// refused.
TEST_F(LocalChoice, DeclineForgetsWorkOnAnItemWithoutAPublishedQuote) {
  types::QuoteDraft quote_draft;
  quote_draft.revision = 9;
  quote_draft.terms_hash = std::string(64, 'a');
  quote_draft.valid_until = kNow + 60'000;
  types::MakeQuote published;
  published.quote_id = "q-1";
  published.version = 1;
  published.valid_until = kNow + 60'000;
  published.status = "live";
  rewrite([&](store::Saved& saved) {
    auto& pricing = held("r1", saved);
    pricing.status = InboxStatus::pricing;
    pricing.draft_quote = quote_draft;
    auto& awaiting = held("r2", saved);
    awaiting.status = InboxStatus::awaitingQuoteApproval;
    awaiting.draft_quote = quote_draft;
    // The review carries the item's own request token and the same draft, so r2 has a draft, a
    // review and a token to clear.
    awaiting.quote_review =
        types::QuoteReview{"token", "r2", awaiting.request_token, 0, quote_draft, std::nullopt};
    auto& live = held("r3", saved);
    live.status = InboxStatus::live;
    live.quote = published;
  });

  expect_refused(types::Decline{0, "r3"},
                 MakeError(ErrorCode::unavailable, sentence::kUnavailable));
  expect_refused(types::Decline{0, "r9"}, MakeError(ErrorCode::notFound, sentence::kNotFound));
  for (const std::string rfq_id : {"r1", "r2"}) {
    SCOPED_TRACE(rfq_id);
    const auto declined = done(types::Decline{0, rfq_id});
    EXPECT_FALSE(declined.notice);
    const auto& shown = item(declined, rfq_id);
    EXPECT_EQ(shown.status, InboxStatus::declined);
    EXPECT_EQ(shown.reason, "Declined locally. Nothing was sent to the exchange.");
    EXPECT_FALSE(shown.draft_quote || shown.quote_review);
    // The request token is emptied along with the draft and review, so the declined item no longer
    // matches the token its review was made with.
    EXPECT_EQ(shown.request_token, "");
  }
  // Saved: a later snapshot, and a new session over the same folder, show the items declined.
  EXPECT_EQ(item(done(types::Snapshot{}), "r1").status, InboxStatus::declined);
  // This session starts with nothing cached from the first one, so the status and reason it shows
  // must have come from the folder.
  const Session again = Session::create(dir.path() / "lane-b-make");
  const auto reread = runtime.block_on(
      again.execute(runtime, types::Request{"acct", types::Snapshot{}}, facts, nullptr));
  ASSERT_TRUE(reread) << reread.error().message;
  for (const std::string rfq_id : {"r1", "r2"}) {
    EXPECT_EQ(item(*reread, rfq_id).status, InboxStatus::declined);
    EXPECT_EQ(item(*reread, rfq_id).reason, "Declined locally. Nothing was sent to the exchange.");
  }
}

// A pool whose engine check is the test's: it notes whether the bound-state lock was free while
// it ran, runs `during`, then hands out a stand-in engine or fails.
class LocalCalculation : public LocalActions {
 protected:
  using Certification = agent::rfq::Pool::Certification;

  // The check describes its engine from this file, so it must exist before a ready case runs. The
  // temporary stream closes at the end of the statement, which flushes the text.
  void SetUp() override { std::ofstream(dir.path() / "python3") << "print"; }

  std::shared_ptr<agent::AgentControl> pool_control(bool ready, std::function<void()> during) {
    auto certification = std::make_shared<Certification>(
        [](const agent::rfq::calculation::Engine& engine) { return engine.is_valid(); });
    // Keeps its own copy of the callback but a plain pointer to the fixture, so the pool must not
    // start a check once the fixture is gone.
    auto check = [this, ready, during = std::move(during)]() { return this->check(ready, during); };
    return agent::AgentControl::create(agent::rfq::Pool::create(
        util::async::Clock::steady(), agent::rfq::Pool::Readiness{certification, check}));
  }

  boost::asio::awaitable<Certification::Outcome> check(bool ready, std::function<void()> during) {
    // The lock taken by a successful try is a temporary, released at the end of this line. The
    // callback therefore runs with the lock free, as another action could while a check is under
    // way.
    lock_was_free = session.shared().bound_lock.try_lock().has_value();
    during();
    // The callback has already run by now, so its change to the session comes before either
    // outcome.
    if (!ready) co_return std::unexpected(agent::rfq::calculation::Error::Unavailable);
    co_return std::make_shared<const agent::rfq::calculation::Engine>(
        *agent::rfq::calculation::Runtime::describe(dir.path() / "python3", dir.path()));
  }

  bool lock_was_free = false;
};

// Each case is one check with a change, or none, made while it runs. A latch or a dropped store
// turns even a passed check into a refusal, while a failed check with no change is still a normal
// reply, only without a notice.
TEST_F(LocalCalculation, TheCheckRunsUnlockedAndAnswersOnlyForTheSameBindingAndEpoch) {
  // Applied settings the pool is not running with: the check leaves the pool's settings alone.
  rewrite([](store::Saved& saved) {
    // Chosen to differ from the pool's own 20 and 512, so applying the saved settings would show
    // in the last two expectations.
    saved.settings.concurrency = 8;
    saved.settings.calculation_memory_mb = 1024;
  });
  const auto counter = store_path().replace_extension("counter");
  const MakeError unavailable(ErrorCode::unavailable, sentence::kUnavailable);
  const struct {
    const char* name;
    bool ready;
    std::function<void()> during;
    std::optional<std::string> notice;  // none with `refused`
    bool refused;
  } cases[] = {
      {"ready", true, [] {}, "Calculation check passed. Make activation is unchanged.", false},
      {"not ready", false, [] {}, std::nullopt, false},
      {"ready, latched meanwhile", true, [this] { session.latch(); }, std::nullopt, true},
      {"not ready, latched meanwhile", false, [this] { session.latch(); }, std::nullopt, true},
      {"ready, the cached store dropped meanwhile", true,
       [this] { session.shared().bound.reset(); }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot loads the store again if it is not cached. This has to come before the baselines
    // below, so that its own effects are not blamed on the check.
    if (!session.shared().bound) {
      ASSERT_TRUE(send(types::Snapshot{}));
    }
    // A new pool and certification for each case, so no earlier outcome can answer for this one.
    control = pool_control(c.ready, c.during);
    lock_was_free = false;
    const std::string store_bytes = read_bytes(store_path());
    const std::string counter_bytes = read_bytes(counter);
    const std::uint64_t before = revision();
    // Read anew for each case, because a latch in an earlier one may have moved it.
    const std::uint64_t epoch = session.epoch();
    const auto reply = act(types::PrepareCalculation{});
    // Holds for refused cases too: the lock is free during the check whatever the answer turns out
    // to be.
    EXPECT_TRUE(lock_was_free);
    if (c.refused) {
      ASSERT_FALSE(reply);
      // Both latched cases give the same error, so the engine's own result does not show through
      // once the session has changed.
      EXPECT_EQ(reply.error(), unavailable);
    } else {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->notice, c.notice);
      EXPECT_EQ(reply->revision, before);
      EXPECT_EQ(session.epoch(), epoch);
    }
    // No revision drawn, nothing written, the pool's settings untouched.
    EXPECT_EQ(read_bytes(counter), counter_bytes);
    EXPECT_EQ(read_bytes(store_path()), store_bytes);
    EXPECT_EQ(control->pool()->snapshot().configured_capacity, 20u);
    EXPECT_EQ(control->pool()->lifecycle()->memory_mb.load(), 512u);
  }
}

}  // namespace
}  // namespace lane_b::make::local_test
