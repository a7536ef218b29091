// Bringing the store in line with a recovery: the closures after it and the application of the
// recovery snapshot, on hand-made snapshots; then a subscription publication left uncertain and
// settled through a restart and a recovery against the simulated exchange.

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "lane_b/make/fixture.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/recovery/snapshot.hpp"
#include "lane_b/make/session_fixture.hpp"
#include "lane_b/make/subscription_lifecycle.hpp"

namespace lane_b::make {
namespace {

namespace custom = exchange::custom;
using custom::RequestStatus;
using types::InboxStatus;
using types::RemoteState;

// Local subscription ids, 32 characters long like the operation ids below. They key the store's
// maps, while the exchange's own ids ("srv-a" and so on) sit in `server_id`.
const std::string kSubA(32, 'a'), kSubB(32, 'b'), kSubC(32, 'c'), kSubD(32, 'd'), kSubE(32, 'e');

// Offers made here differ in `rfq_id` alone, so a different outcome for two requests comes from
// the item or the entry and not from the terms. The breakpoints are decoded from JSON, and
// `value()` throws if that text no longer decodes.
custom::Offer recovered_offer(const std::string& rfq_id) {
  auto offer = fixture::offer(1'767'203'580'000);
  offer.rfq_id = rfq_id;
  offer.contract.computed.breakpoints =
      util::json::decode_text<std::vector<custom::Breakpoints>>(R"([{"asset":"BTCUSDT","prices":["0","100000"]}])")
          .value();
  return offer;
}

// Decodes the fixture afresh at each call, so the view in the store and the exchange's copy start
// from equal drafts without sharing one object.
types::SubscriptionDraft reviewed_draft() { return util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value(); }

// The exchange's copy of a record published from `reviewed_draft()`.
custom::maker::Subscription exchange_copy(const std::string& id, bool enabled, std::uint64_t version) {
  // The draft and the exchange's record are different types, so the filters are carried over one
  // by one. A filter that is forgotten here would make the record differ from the reviewed draft,
  // and a difference in one filter is enough to turn confirmed into uncertain, as the `kSubC` case
  // shows.
  custom::maker::Subscription out;
  out.subscription_id = id;
  out.version = version;
  out.enabled = enabled;
  const auto d = reviewed_draft();
  out.filters.description = d.description;
  out.filters.assets = d.filters.assets;
  out.filters.allow_combinations = d.filters.allow_combinations;
  out.filters.block_kinds = d.filters.block_kinds;
  out.filters.min_expiry_ms = d.filters.min_expiry_ms;
  out.filters.max_expiry_ms = d.filters.max_expiry_ms;
  out.filters.max_payout_usd = d.filters.max_payout_usd;
  out.filters.rfqs_per_second = d.filters.rfqs_per_second;
  return out;
}

// Gives the recovery its two inputs by hand: the store through `saved()` and `item()`, the
// exchange's side through `snapshot` and `entry()`. No simulator runs behind the session's
// address. The runtime, the folder and the generation are declared before the session, so they
// outlive it when the fixture is torn down.
class ApplyRecovery : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  util_test::TempDir dir;
  util::async::Runtime runtime;
  util::async::Watch<std::uint64_t> generation{1};
  Session session = Session::with_gateway(dir.path() / "lane-b-make", "http://127.0.0.1:9")
                        .value();
  Facts facts = runtime::empty_facts("acct", types::Flavor::real);
  recovery::Snapshot snapshot;

  // The bound store is put into memory directly, with the account and flavour that `facts` carries
  // and not marked corrupt. No store file is written here, so a file found later comes from the
  // code under test.
  void SetUp() override {
    session.bind_credential(runtime, keychain::DeviceKey{"key-1", "acct", util::SecretBuffer("secret")},
                            generation.subscribe(), nullptr, types::Flavor::real);
    session.shared().bound = Bound{store::Saved{}, "acct", false, types::Flavor::real};
  }
  // Refers to the session's own state and not to a copy: tests change the store through it and see
  // there what the recovery did. It needs the `bound` that SetUp fills.
  store::Saved& saved() { return session.shared().bound->saved; }
  // `emplace` keeps an item that is already there, so a second call with the same id would change
  // nothing.
  void item(const std::string& rfq_id, InboxStatus status = InboxStatus::received,
            std::optional<std::string> reason = std::nullopt) {
    types::InboxItem it;
    it.rfq_id = rfq_id;
    it.offer = recovered_offer(rfq_id);
    it.status = status;
    it.reason = std::move(reason);
    saved().inbox.emplace(rfq_id, it);
  }
  // The reference points into `snapshot.entries` and may dangle after the next call, which can
  // move the entries. Use it at once, as in `entry(...).quote = quote`.
  custom::maker::Entry& entry(const std::string& rfq_id, RequestStatus status) {
    custom::maker::Entry e;
    e.offer = recovered_offer(rfq_id);
    e.status = status;
    snapshot.entries.push_back(e);
    return snapshot.entries.back();
  }
  // Runs the coroutine to its end on the runtime, so the store and the file can be checked as soon
  // as it returns.
  std::expected<void, types::MakeError> apply() {
    return runtime.block_on(session.apply_recovery(runtime, facts, snapshot));
  }
  // Built from the same folder, flavour and account as the bound store, so it names the file that
  // the session writes.
  std::filesystem::path store_path() { return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct"); }
};

TEST_F(ApplyRecovery, RequestsTheExchangeNoLongerListsOpenAreClosedWithTheirReason) {
  item("r-missing");
  item("r-open");
  item("r-expired");
  entry("r-open", RequestStatus::open);
  entry("r-expired", RequestStatus::expired);
  // The ids are candidates for closing and not a verdict. Of the three, "r-open" stays as it was
  // because the snapshot lists it open, "r-expired" is listed with another status, and "r-missing"
  // is not listed at all.
  auto closed = runtime.block_on(session.close_after_recovery(runtime, {"r-expired", "r-missing", "r-open"},
                                                              snapshot, facts));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(saved().inbox.at("r-missing").status, InboxStatus::closed);
  EXPECT_EQ(saved().inbox.at("r-expired").status, InboxStatus::closed);
  EXPECT_EQ(saved().inbox.at("r-open").status, InboxStatus::received);
  auto controller = session.controller(runtime, facts).value();
  // The controller comes in as a parameter and not as a capture: a parameter is kept in the
  // coroutine's frame, while a capture would live in the lambda object, which can be gone when the
  // coroutine resumes.
  const auto counts = runtime.block_on([](std::shared_ptr<controller::Controller> c) -> boost::asio::awaitable<journal::Counts> {
    auto locked = co_await c->lock_journal();
    co_return locked.journal.content().cancelled_closed;
  }(controller));
  // The text in brackets says why an item was closed: the listed status for "r-expired", "not
  // resent" for the id missing from the snapshot. "r-open" adds nothing, so each count is 1.
  EXPECT_EQ(counts, (journal::Counts{{"cancelled: closed (expired)", 1}, {"cancelled: closed (not resent)", 1}}));
}

TEST_F(ApplyRecovery, SubscriptionsTakeTheirStateFromTheExchangesList) {
  struct Case {
    std::string id;
    std::optional<std::string> server_id;
    bool desired_enabled;
    std::optional<custom::maker::Subscription> listed;
    RemoteState expected;
  };
  // One more request per second is the whole difference from the reviewed draft; the enabled flag
  // still agrees.
  auto changed = exchange_copy(kSubC, true, 4);
  changed.filters.rfqs_per_second += 1;
  // The rows in order: listed, enabled as wanted and with equal filters gives confirmed; listed
  // and disabled as wanted gives disabled; listed with other filters gives uncertain; a server id
  // that the exchange does not list gives uncertain too; no server id and nothing listed gives
  // unpublished.
  const Case cases[] = {
      {kSubA, "srv-a", true, exchange_copy("srv-a", true, 7), RemoteState::confirmed},
      {kSubB, "srv-b", false, exchange_copy("srv-b", false, 3), RemoteState::disabled},
      {kSubC, "srv-c", true, [&] { auto c = changed; c.subscription_id = "srv-c"; return c; }(), RemoteState::uncertain},
      {kSubD, "srv-d", true, std::nullopt, RemoteState::uncertain},
      {kSubE, std::nullopt, true, std::nullopt, RemoteState::unpublished},
  };
  for (const auto& c : cases) {
    types::SubscriptionView view;
    view.id = c.id;
    view.server_id = c.server_id;
    view.version = 1;
    view.reviewed = reviewed_draft();
    view.desired_enabled = c.desired_enabled;
    // No row expects pending, so a state that the recovery failed to set would show up as a
    // mismatch.
    view.remote_state = RemoteState::pending;
    saved().subscriptions.emplace(c.id, view);
    if (c.listed) snapshot.subscriptions.push_back(*c.listed);
  }
  ASSERT_TRUE(apply());
  for (const auto& c : cases) EXPECT_EQ(saved().subscriptions.at(c.id).remote_state, c.expected) << c.id;
  // Keyed by the local id, with the exchange's version as the value: 7 and 3, not the 1 in the
  // views. `kSubC` was listed with version 4 but is uncertain, so its version is not taken over.
  EXPECT_EQ(saved().server_subscription_versions,
            (std::map<std::string, std::uint64_t>{{kSubA, 7}, {kSubB, 3}}));
  // Saved whole under a new revision (read back raw: loading repairs states for a restart).
  EXPECT_GT(saved().revision, 0u);
  std::ifstream in(store_path());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole text, so the file and the store in memory must agree in every field that is
  // written out.
  EXPECT_EQ(bytes, util::json::to_text(saved()));
}

TEST_F(ApplyRecovery, QuotesAreRestoredAndAnAcceptedRequestReopensAnItemClosedByItsWindow) {
  item("r-live");
  // The reason decides whether a closed item may come back. This one was closed because its window
  // ended and reopens on an accepted request; "r-closed" gets the same accepted entry and quote
  // but has another reason, so it stays closed and receives no quote.
  item("r-accepted", InboxStatus::closed, std::string(inbox::kWindowEndedReason));
  item("r-closed", InboxStatus::closed, "Request closed");
  custom::maker::Quote quote;
  quote.quote_id = "q-1";
  quote.version = 2;
  quote.valid_until = 1'767'203'000'000;
  quote.status = custom::QuoteStatus::live;
  // The same live quote goes to three entries, so what differs below follows from the request's
  // status and from the item's earlier state.
  entry("r-live", RequestStatus::open).quote = quote;
  entry("r-accepted", RequestStatus::accepted).quote = quote;
  entry("r-closed", RequestStatus::accepted).quote = quote;
  entry("r-new", RequestStatus::open);
  ASSERT_TRUE(apply());

  const auto& live = saved().inbox.at("r-live");
  EXPECT_EQ(live.status, InboxStatus::restored);
  EXPECT_EQ(live.quote->quote_id, "q-1");
  EXPECT_EQ(live.quote->status, "live");
  // `accepted_pending` follows the request and not the quote, whose status is live in both cases:
  // false for the open request here, true for the accepted one below.
  EXPECT_FALSE(live.quote->accepted_pending);
  const auto& reopened = saved().inbox.at("r-accepted");
  EXPECT_EQ(reopened.status, InboxStatus::restored);
  EXPECT_TRUE(reopened.quote->accepted_pending);
  EXPECT_EQ(saved().inbox.at("r-closed").status, InboxStatus::closed);
  EXPECT_FALSE(saved().inbox.at("r-closed").quote);
  EXPECT_TRUE(saved().inbox.contains("r-new"));  // admitted from the exchange's entry
}

TEST_F(ApplyRecovery, AnOlderConfigurationOrACorruptStoreIsRefusedAndNothingChanges) {
  // The item is still received while the snapshot lists the request as expired, so the two sides
  // disagree and there is something a recovery could act on.
  item("r-open");
  entry("r-open", RequestStatus::expired);
  saved().configuration_revision = 3;
  // One behind the store's revision of 3, which makes the snapshot older than the configuration it
  // would be applied to.
  snapshot.binding.config_revision = 2;
  // A full copy by value, because `saved()` refers to the live store and would otherwise be
  // compared with itself.
  const store::Saved before = saved();
  EXPECT_EQ(apply().error(), kStepUnavailable);
  EXPECT_EQ(saved(), before);

  // The revisions now agree, so the corrupt flag is the one reason left for the refusal.
  snapshot.binding.config_revision = 3;
  session.shared().bound->corrupt = true;
  EXPECT_EQ(apply().error(), kStepUnavailable);
  EXPECT_EQ(saved(), before);
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

// Against the simulator: a subscription publication whose answer was lost.
class UncertainPublication : public SessionFixture {
 protected:
  // Plays the end of the process and a new start while the simulator keeps running. The new
  // session opens the same folder, so it knows what the store and journal files hold and nothing
  // that was only in memory. The old credential is cleared first, and the clock and the agent are
  // attached before the new binding.
  void restart() {
    session.clear_credential();
    session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();
    session.with_monotonic_clock(clock);
    session.attach_agent(*control);
    bind();
  }
};

TEST_F(UncertainPublication, ARecoverySettlesItByItsIdempotencyKeyAndTheSubscriptionCanBeDisabledAgain) {
  // The store as the apply left it: the operation recorded, the upsert in the journal.
  const std::uint64_t update_id = 777;
  custom::gateway::Subscription upsert{update_id, std::nullopt, true, "BTC digitals", {"BTCUSDT"}, false,
                                       {custom::BlockKind::digital}, 900'000, 3'600'000, "50", 1};
  // Filled from the upsert's fields, so the record that the exchange makes from it matches the
  // reviewed draft. A difference would leave the subscription uncertain instead of confirmed.
  types::SubscriptionDraft reviewed;
  reviewed.description = upsert.description;
  reviewed.filters.assets = upsert.assets;
  reviewed.filters.block_kinds = upsert.block_kinds;
  reviewed.filters.min_expiry_ms = upsert.min_expiry_ms;
  reviewed.filters.max_expiry_ms = upsert.max_expiry_ms;
  reviewed.filters.max_payout_usd = agent::rfq::limits::Usd::parse("50").value();
  reviewed.filters.rfqs_per_second = upsert.rfqs_per_second;
  store::Saved saved;
  saved.revision = 5;
  saved.configuration_revision = 1;
  // The view has no `server_id`, since the answer that would have brought it is the one that gets
  // lost.
  types::SubscriptionView view;
  view.id = kSubA;
  view.version = 1;
  view.reviewed = reviewed;
  view.desired_enabled = true;
  view.remote_state = RemoteState::pending;
  saved.subscriptions.emplace(kSubA, view);
  store::Operation operation;
  operation.view = {std::string(32, '1'), std::to_string(update_id), types::OperationKind::subscriptionUpsert,
                    kSubA, 1, types::OperationPhase::inFlight};
  operation.subscription = reviewed;
  saved.operations.push_back(operation);
  ASSERT_TRUE(store::save(store_path(), saved));

  // Must be set before the send, as it applies to the next matching request: the exchange creates
  // the subscription, and the connection drops before the answer.
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-subscriptions"}, {"mode", "drop_after_apply"}});
  auto bearer = sim.bearer(key);
  // The mutation is journaled first and sent second, under one lock. The result is true if the
  // send failed and the journal holds the mutation as unknown, neither confirmed nor failed. An
  // insert that is refused ends with false and sends nothing.
  const bool unknown = runtime.block_on([](std::shared_ptr<controller::Controller> c, std::shared_ptr<transport::Bearer> b,
                                           custom::gateway::Subscription s) -> boost::asio::awaitable<bool> {
    auto locked = co_await c->lock_journal();
    if (!locked.journal.insert(b->account(), b->key_id(), s, {}, {})) co_return false;
    auto sent = co_await controller::send(locked.journal, *b, s, s.update_id);
    co_return !sent && locked.journal.mutations().back().phase == types::OperationPhase::unknown;
  }(session.controller(runtime, facts()).value(), bearer, upsert));
  ASSERT_TRUE(unknown);

  restart();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const store::Saved after = stored();
  // The operation was saved as in flight and no answer came, so the confirmation can only stem
  // from what the recovery found on the exchange. The server id checked below was learned in the
  // same way.
  EXPECT_EQ(after.operations.at(0).view.phase, types::OperationPhase::confirmed);
  const auto& subscription = after.subscriptions.at(kSubA);
  ASSERT_TRUE(subscription.server_id);
  EXPECT_EQ(subscription.remote_state, RemoteState::confirmed);
  EXPECT_TRUE(after.server_subscription_versions.contains(kSubA));

  // Built from what the recovery stored, with the settled operation included, to show that a
  // confirmed publication does not stand in the way of the next change.
  subscriptions::Book book{after.subscriptions, after.configuration_revision, after.reviewed_configuration,
                           {after.operations.at(0).view}};
  const auto disabled = subscriptions::disable(book, kSubA, 1);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message;
}

// Saved in flight, then the process ended before the mutation was journaled: nothing can have
// left, so the recovery makes the operation unsent, and Reset is allowed again.
TEST_F(UncertainPublication, AnOperationTheJournalNeverRecordedIsUnsentAfterARestart) {
  store::Saved saved;
  saved.revision = 5;
  saved.configuration_revision = 1;
  types::SubscriptionView view;
  view.id = kSubA;
  view.version = 1;
  view.reviewed = reviewed_draft();
  view.desired_enabled = true;
  view.remote_state = RemoteState::unpublished;
  saved.subscriptions.emplace(kSubA, view);
  store::Operation operation;
  // The id "888" is never inserted into a journal or sent in this test. That absence is what the
  // recovery goes by.
  operation.view = {std::string(32, '1'), "888", types::OperationKind::subscriptionUpsert, kSubA, 1,
                    types::OperationPhase::inFlight};
  operation.subscription = reviewed_draft();
  saved.operations.push_back(operation);
  ASSERT_TRUE(store::save(store_path(), saved));

  restart();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const store::Saved after = stored();
  EXPECT_EQ(after.operations.at(0).view.phase, types::OperationPhase::unsent);
  EXPECT_EQ(after.subscriptions.at(kSubA).remote_state, RemoteState::unpublished);
  // Read from the file as well, so the settled phase would also survive another restart.
  EXPECT_EQ(store::load(store_path())->operations.at(0).view.phase, types::OperationPhase::unsent);
  // Reset carries the revision read after the recovery and not the 5 saved above, because applying
  // a recovery can save the store under a new one.
  auto reset = runtime.block_on(session.execute(
      runtime, types::Request{account, types::Reset{after.revision}}, facts(), control));
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
}

TEST_F(UncertainPublication, ABadExchangeAnswerLeavesTheStoreAndTheGateAsTheyWere) {
  ASSERT_TRUE(observe().has_value());  // the store is loaded and synced once
  clock.advance(std::chrono::seconds(60));  // the sync ages out
  const store::Saved before = stored();
  // The status is 200 and the body is not JSON, so the request itself succeeds and the failure
  // comes from reading the answer.
  sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-quotes"}, {"status", 200}, {"body", "{not json"}});
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The failed sync does not fail the call: the reply still comes and carries the notice.
  EXPECT_EQ((*reply)->notice, kRetryingNotice);
  EXPECT_EQ(stored(), before);
  // The file is checked apart from memory, since a save with unchanged contents could still have
  // raised the revision.
  EXPECT_EQ(store::load(store_path())->revision, before.revision);
  EXPECT_FALSE(controller().gate().ready());
}

TEST_F(UncertainPublication, ACorruptStoreIsShownAsSuchAndNeverWritten) {
  // An output stream does not create folders; without this the file would not be written and the
  // store would merely be absent, not corrupt. The inner block closes the stream, so the text is
  // on disk before the first observe.
  std::filesystem::create_directories(store_path().parent_path());
  {
    std::ofstream out(store_path());
    out << "{not a store";
  }
  (void)observe();
  auto reply = observe();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_TRUE((*reply)->corrupt_store);
  EXPECT_EQ((*reply)->notice, "Saved Make settings could not be read. Reset to start fresh.");
  std::ifstream in(store_path());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two observes have run by now and the unreadable bytes are still there, so they can be looked
  // at until the user resets.
  EXPECT_EQ(bytes, "{not a store");
}

}  // namespace
}  // namespace lane_b::make
