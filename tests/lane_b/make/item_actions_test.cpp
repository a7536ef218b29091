// The actions on one inbox item against the simulated exchange, through their frame: a quote
// staged by a pricing job's sink is reviewed, approved onto the exchange and withdrawn; and every
// way each of them refuses, leaving the store file as it was.

#include <cctype>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "core/app_snapshot.hpp"
#include "lane_b/make/journal.hpp"
#include "lane_b/make/local_fixture.hpp"
#include "lane_b/make/pipeline_fixture.hpp"
#include "lane_b/make/quote_sink/sink.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make::pipeline_test::item_actions_test {
namespace {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using agent::rfq::limits::Usd;
using types::ErrorCode;
using types::InboxStatus;
using types::MakeError;
using Reply = std::expected<types::MakeSnapshot, MakeError>;

// Several refusals share an error code: a stale revision and a changed risk are both
// `staleRevision`, and an uncertain entry reports the same `unavailable` as a general refusal. The
// sentence is what tells them apart.
const MakeError kUnavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");
const MakeError kStale(ErrorCode::staleRevision, "Make changed. Refresh before continuing.");
const MakeError kNotFound(ErrorCode::notFound, "The local Make item no longer exists. Refresh and try again.");
const MakeError kRiskChanged(ErrorCode::staleRevision, "Quote risk changed or expired. Review again before approving.");
const MakeError kUncertain(ErrorCode::unavailable,
                           "An uncertain maker action must be checked with the exchange before new exposure.");
const MakeError kUncertainReview(ErrorCode::unavailable,
                                 "Check uncertain maker actions with the exchange before reviewing risk.");

asio::awaitable<core::AppSnapshot> app_snapshot(std::shared_ptr<core::LockedCore> core) {
  auto guard = co_await core->mutex.lock();
  co_return core->core->snapshot();
}

// Apart from the runtime, arguments are held by value in the coroutine's frame because act_later
// returns while it may still be running; the runtime is a bare pointer and has to outlive it. The
// epoch comes from the caller, which lets a test hand in one read before a latch.
asio::awaitable<Reply> act_on(Session session, util::async::Runtime* runtime, types::Request request, Facts facts,
                              std::shared_ptr<core::LockedCore> core, std::uint64_t epoch) {
  co_return co_await session.handle_active(*runtime, std::move(request), std::move(facts), std::move(core), nullptr,
                                           epoch);
}

// The pipeline's account with one reviewed subscription matching the simulator's offers, handled
// in approveQuotes mode, its item projected by a first snapshot.
class ItemActions : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // rest from running on a half-built account. The subscription is then reviewed before the
    // first snapshot, because that snapshot projects the item with its mode.
    if (HasFatalFailure()) return;
    review_subscription(types::HandlingMode::approveQuotes);
    const auto first = snapshot();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(item().mode, types::HandlingMode::approveQuotes);
    ASSERT_EQ(item().status, InboxStatus::received);
  }

  Facts live() { return runtime::facts(sim.run(app_snapshot(core))).value(); }
  Reply snapshot() {
    return sim.run(session.execute(sim.runtime, types::Request{account, types::Snapshot{}}, live(), nullptr));
  }
  // `input` based on the bound store's revision, unless it names one itself.
  Reply act(types::Input input) {
    // Revision 0 stands for none given. A non-zero one goes through unchanged, which is how a test
    // sends a stale request.
    if (types::expected_revision(input) == 0) input = local_test::at(std::move(input), bound().revision);
    return sim.run(act_on(session, &sim.runtime, types::Request{account, std::move(input)}, live(), core,
                          session.epoch()));
  }
  // Facts, revision and epoch are read here on the caller's thread, before the action starts on
  // the strand. The test can then latch or edit the store while the request is out and collect the
  // reply from the future, which gives it up once.
  std::future<Reply> act_later(types::Input input) {
    input = local_test::at(std::move(input), bound().revision);
    return asio::co_spawn(sim.runtime.strand(),
                          act_on(session, &sim.runtime, types::Request{account, std::move(input)}, live(), core,
                                 session.epoch()),
                          asio::use_future);
  }

  // A pricing job's quote staged for approval by its sink, with `bands`.
  void stage(std::vector<custom::Band> bands = {}, const std::string& premium = "3.25") {
    // Takes the path of a pricing job: the session hands out a scope for the item's current
    // request token, a sink is built on that scope, and submitting terms to the sink stores the
    // draft. In approveQuotes mode the item then waits at awaitingQuoteApproval.
    auto priced = sim.run(session.pricing(sim.runtime, rfq_id, item().request_token, core, live()));
    ASSERT_TRUE(priced) << priced.error().message;
    auto sink = std::make_shared<quote_sink::Sink>(sim.runtime, priced->pricing->scope,
                                                   quote_sink::Drafts(session, account, types::Flavor::real),
                                                   std::nullopt, priced->controller, priced->transport, priced->mode);
    auto pricing = std::make_shared<orchestration::Pricing>(*priced->pricing);
    pricing->quote_sink = sink;
    // The quote is valid for 30 seconds counted from the server's clock.
    const orchestration::QuoteTerms terms{std::move(bands), Usd::parse(premium).value(), clock->server.load() + 30'000};
    const auto staged = sim.run(sink->submit(*pricing, terms));
    ASSERT_TRUE(staged) << orchestration::to_text(staged.error());
    ASSERT_EQ(item().status, InboxStatus::awaitingQuoteApproval);
  }
  types::ReviewQuote review_of_draft() { return types::ReviewQuote{0, rfq_id, item().draft_quote->revision}; }
  // The current draft reviewed: the review's token.
  std::string reviewed() {
    // This helper returns a value, so a failure is recorded with EXPECT and a missing review shows
    // up as an empty token; gtest's ASSERT needs a void function.
    const auto reply = act(review_of_draft());
    EXPECT_TRUE(reply) << reply.error().message;
    return item().quote_review ? item().quote_review->token : std::string();
  }
  types::MakeSnapshot approved() {
    // The review runs while this argument is built, before act reads the store's revision. The
    // approval is therefore based on the revision the review saved and is not refused as stale.
    const auto reply = act(types::ApproveQuote{0, rfq_id, reviewed()});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : types::MakeSnapshot{};
  }

  std::optional<custom::maker::Quote> on_exchange() {
    return sim.run(sim.bearer(key)->rfq(rfq_id)).value().entry.quote;
  }
  // The lock ends when the inner coroutine returns, while the reference stays. Read it when no
  // action is writing to the journal, as after a pending reply has arrived.
  const journal::Journal& journal() {
    return *sim.run([](controller::Controller& c) -> asio::awaitable<const journal::Journal*> {
      auto locked = co_await c.lock_journal();
      co_return &locked.journal;
    }(*controller));
  }
  // Scripts how the simulator treats the next request to one route: `delay_ms` holds it back,
  // `mode` with `rule` makes it refuse. Call it before the action it should catch.
  void plan(const std::string& method, const std::string& path, nlohmann::json plan) {
    plan["method"] = method;
    plan["path"] = path;
    sim.control("/route/next", plan);
  }
  std::string quote_route() { return "/v1/custom-rfqs/" + rfq_id + "/quotes"; }

  // `input` refused with `error`: the store file byte for byte, the item as it was, nothing sent.
  // A withdrawal the exchange refused has been sent (`sent`).
  void expect_refused(types::Input input, const MakeError& error, bool sent = false) {
    SCOPED_TRACE(std::string(types::action_name(input)) + ": " + error.message);
    // The three marks are taken before the action runs. The item is copied, since a reference into
    // the store would compare equal to itself afterwards.
    const std::string bytes = read_bytes(store_path());
    const types::InboxItem before = item();
    const auto since = sim.last_mutation();
    const auto reply = act(std::move(input));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), error);
    EXPECT_EQ(read_bytes(store_path()), bytes);
    EXPECT_EQ(item(), before);
    // Even a request the exchange refuses counts as one mutation; a local refusal has to stop
    // before sending.
    EXPECT_EQ(sim.mutations(since).size(), sent ? 1u : 0u);
  }
};

TEST_F(ItemActions, AStagedQuoteIsReviewedApprovedOntoTheExchangeAndWithdrawn) {
  stage();
  const auto draft = *item().draft_quote;
  const std::uint64_t before_review = bound().revision;
  const auto reviewed_reply = act(review_of_draft());
  ASSERT_TRUE(reviewed_reply) << reviewed_reply.error().message;
  EXPECT_GT(reviewed_reply->revision, before_review);
  EXPECT_EQ(reviewed_reply->revision, bound().revision);
  ASSERT_TRUE(item().quote_review);
  const auto review = *item().quote_review;
  EXPECT_EQ(review.token.size(), 32u);
  EXPECT_EQ(review.draft, draft);
  EXPECT_EQ(review.configuration_revision, kConfiguration);
  ASSERT_TRUE(review.risk);
  EXPECT_EQ(item().status, InboxStatus::awaitingQuoteApproval);
  // Equality with the store's own text shows that the file holds what memory holds, not just that
  // something was written.
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));

  // A second review replaces the first: only its token approves.
  const std::string second = reviewed();
  EXPECT_NE(second, review.token);
  expect_refused(types::ApproveQuote{0, rfq_id, review.token}, kUnavailable);

  const auto since = sim.last_mutation();
  const std::uint64_t before_approval = bound().revision;
  const auto reply = act(types::ApproveQuote{0, rfq_id, second});
  ASSERT_TRUE(reply) << reply.error().message;
  // Saved after the pricing number and the update id were drawn from the same counter.
  EXPECT_EQ(reply->revision, bound().revision);
  // The numbers have to rise in order: the revision before approval, then the update id, then the
  // saved revision. With 10 before approval and an update id of 12, say, the saved revision has to
  // be at least 13.
  EXPECT_GT(reply->revision, journal().mutations().back().update_id);
  EXPECT_GT(journal().mutations().back().update_id, before_approval);
  const auto& live_item = item();
  EXPECT_EQ(live_item.status, InboxStatus::live);
  EXPECT_FALSE(live_item.quote_review);
  EXPECT_FALSE(live_item.draft_quote);
  ASSERT_TRUE(live_item.quote);
  EXPECT_EQ(live_item.quote->status, "live");
  EXPECT_EQ(live_item.quote->premium_usd, draft.premium_usd);
  EXPECT_EQ(live_item.quote->valid_until, draft.valid_until);
  EXPECT_FALSE(live_item.quote->accepted_pending);
  ASSERT_EQ(sim.mutations(since).size(), 1u);
  auto quote = on_exchange();
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->quote_id, live_item.quote->quote_id);
  EXPECT_EQ(quote->status, custom::QuoteStatus::live);
  EXPECT_EQ(journal().mutations().back().phase, types::OperationPhase::confirmed);
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));

  // The user withdraws the version shown; the item stays live with its quote withdrawn.
  const std::uint64_t version = item().quote->version;
  expect_refused(types::Withdraw{0, rfq_id, version - 1}, kUnavailable);
  const auto withdrawn = act(types::Withdraw{0, rfq_id, version});
  ASSERT_TRUE(withdrawn) << withdrawn.error().message;
  EXPECT_EQ(item().status, InboxStatus::live);
  EXPECT_EQ(item().quote->status, "withdrawn");
  quote = on_exchange();
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->status, custom::QuoteStatus::withdrawn);
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));
}

TEST_F(ItemActions, EveryRefusalLeavesTheStoreFileByteForByte) {
  stage();
  const std::string token = reviewed();
  ASSERT_FALSE(token.empty());
  const std::uint64_t revision = bound().revision;
  // Tokens are compared with their case. The ASSERT_NE guards the test itself: a token of digits
  // alone has no upper case form, and the altered token would then be the real one. The cast is
  // needed because toupper is undefined for most negative values.
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);

  // These revisions are given outright, so act leaves them alone; one behind and one ahead are
  // both stale. This relies on the revision being above 1, since 1 - 1 = 0 would be replaced by
  // the current revision.
  expect_refused(types::ApproveQuote{revision - 1, rfq_id, token}, kStale);
  expect_refused(types::ReviewQuote{revision + 1, rfq_id, item().draft_quote->revision}, kStale);
  expect_refused(types::ApproveQuote{0, rfq_id, upper}, kUnavailable);
  expect_refused(types::ApproveQuote{0, rfq_id, ""}, kUnavailable);
  // An unknown item is `unavailable` to approve or withdraw, but `notFound` to review, as the next
  // lines show.
  expect_refused(types::ApproveQuote{0, "rfq-elsewhere", token}, kUnavailable);
  expect_refused(types::ReviewQuote{0, rfq_id, item().draft_quote->revision + 1}, kUnavailable);
  expect_refused(types::ReviewQuote{0, "rfq-elsewhere", 1}, kNotFound);
  expect_refused(types::Withdraw{0, rfq_id, 1}, kUnavailable);  // no quote yet
  expect_refused(types::Withdraw{0, "rfq-elsewhere", 1}, kUnavailable);
  expect_refused(types::Resume{0}, kUnavailable);                 // never activated
  expect_refused(types::GoLive{0, std::string(32, 'a')}, kUnavailable);  // nothing reviewed
  expect_refused(types::ReviewGoLive{0}, kUnavailable);          // not ready to go live
  expect_refused(types::Decline{0, rfq_id}, kUnavailable);        // not an action on the live state

  // A latch between the request's start and its frame: the epoch moved.
  const std::uint64_t epoch = session.epoch();
  // The gate is opened again so that a paused lane cannot explain the refusal, leaving the old
  // epoch as the cause. act would read the new epoch, hence the direct call with the saved one.
  session.latch();
  open_gate();
  const std::string bytes = read_bytes(store_path());
  const auto stale = sim.run(act_on(session, &sim.runtime,
                                    types::Request{account, local_test::at(types::ApproveQuote{0, rfq_id, token}, revision)},
                                    live(), core, epoch));
  EXPECT_EQ(stale.error(), kStale);
  EXPECT_EQ(read_bytes(store_path()), bytes);
}

TEST_F(ItemActions, AReviewOfAnEarlierDraftNoLongerApproves) {
  stage();
  const std::string token = reviewed();
  // A refresh prices the quote again: the item keeps the review of the earlier draft.
  auto priced = sim.run(session.pricing(sim.runtime, rfq_id, item().request_token, core, live()));
  ASSERT_TRUE(priced);
  quote_sink::Drafts drafts(session, account, types::Flavor::real);
  drafts.refresh = true;
  // The new draft repeats the old terms and differs in its revision alone. The refusal therefore
  // shows that a review is tied to the draft's revision, not to its price.
  auto redraft = item().draft_quote.value();
  redraft.revision = priced->pricing->scope.revision();
  ASSERT_TRUE(sim.run(drafts.stage(sim.runtime, priced->pricing->scope, redraft, *item().quote_review->risk)));
  ASSERT_NE(item().quote_review->draft.revision, item().draft_quote->revision);
  expect_refused(types::ApproveQuote{0, rfq_id, token}, kUnavailable);
  EXPECT_EQ(item().status, InboxStatus::awaitingQuoteApproval);
}

TEST_F(ItemActions, AReviewAMinuteOldNoLongerAuthorizes) {
  stage();
  const std::string token = reviewed();
  const auto aged = [&](std::int64_t age) {
    rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).quote_review->risk->as_of = sim.now() - age; });
  };
  // Back-dating the stored risk replaces a real wait. At 60,000 ms the review is too old; at
  // 30,000 it still authorizes. The same token works the second time, so this refusal does not use
  // up the review.
  aged(60'000);
  expect_refused(types::ApproveQuote{0, rfq_id, token}, kRiskChanged);
  aged(30'000);
  const auto reply = act(types::ApproveQuote{0, rfq_id, token});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(item().status, InboxStatus::live);
}

// One basis point is 1/10,000, so a limit of 1 on a reference of 60000 allows a move of 6 either
// way. 60006 passes; 60006.01 and 59993.99 are 6.01 away and fail. A limit of 0 accepts the
// reference price itself.
TEST_F(ItemActions, TheBandTestIsExactToTheSmallestUnit) {
  const struct {
    std::string name, max_move_bps, price;
    bool passes;
  } cases[] = {
      {"a move of exactly the band", "1", "60006", true},
      {"one cent beyond the band", "1", "60006.01", false},
      {"one cent beyond the band below", "1", "59993.99", false},
      {"no move allowed, none made", "0", "60000", true},
      {"no move allowed, one cent made", "0", "60000.01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The draft is staged with the market at its reference and the price moves afterwards, so the
    // band is tested at review time.
    refresh_market("60000");
    stage({custom::Band{"BTCUSDT", "60000", c.max_move_bps}});
    refresh_market(c.price);
    if (c.passes) {
      const auto reply = act(review_of_draft());
      EXPECT_TRUE(reply) << reply.error().message;
    } else {
      expect_refused(review_of_draft(), types::invalid_input());
    }
  }
}

TEST_F(ItemActions, ALatchWhileTheQuoteIsSentLeavesItToRecovery) {
  stage();
  const std::string token = reviewed();
  // The delay holds the request back for 1.5 seconds, and the wait below makes sure the POST has
  // reached the simulator. The latch then falls between sending and the reply, the window where
  // the outcome is unknown.
  plan("POST", quote_route(), {{"delay_ms", 1500}});
  const auto before = sim.last_request();
  auto pending = act_later(types::ApproveQuote{0, rfq_id, token});
  ASSERT_TRUE(lane_b_test::eventually([&] {
    for (const auto& r : sim.requests(before)) {
      if (r.value("method", "") == "POST" && r.value("path", "") == quote_route()) return true;
    }
    return false;
  }));
  const std::string bytes = read_bytes(store_path());
  session.latch();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), kUnavailable);
  EXPECT_EQ(read_bytes(store_path()), bytes);
  EXPECT_EQ(item().status, InboxStatus::awaitingQuoteApproval);
  // The entry stays in flight because no answer was taken: the quote may or may not be on the
  // exchange. Marking it failed would allow new exposure beside a quote that could be live.
  EXPECT_EQ(journal().mutations().back().phase, types::OperationPhase::inFlight);

  // Publication enabled again, but the uncertain entry refuses every approval and review.
  open_gate();
  // Fresh prices and an open gate rule out other reasons to refuse, so the sentence has to come
  // from the uncertain entry.
  refresh_market();
  expect_refused(types::ApproveQuote{0, rfq_id, token}, kUncertain);
  expect_refused(review_of_draft(), kUncertainReview);

  // Recovery settles it (withdrawing what may be live); then the item is reviewed and approved.
  session.latch();
  auto transport = session.pricing_transport();
  const lifecycle::Binding binding{account, *key.key_id, 1, kConfiguration};
  // Sleeping 2 seconds outlasts the 1.5 second delay. Reconciling sooner could miss a quote that
  // turns up afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the delayed quote has arrived
  const auto synced = sim.run(controller->reconcile(*transport, binding));
  ASSERT_TRUE(synced) << synced.error().message;
  ASSERT_TRUE(controller->gate().resume(binding, sim.now()));
  refresh_market();
  const auto reply = act(types::ApproveQuote{0, rfq_id, reviewed()});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(item().status, InboxStatus::live);
  EXPECT_EQ(on_exchange()->status, custom::QuoteStatus::live);
}

TEST_F(ItemActions, AWithdrawalGoesOutWhilePublicationIsPausedAndAnErrorKeepsTheQuoteLive) {
  stage();
  approved();
  ASSERT_EQ(item().status, InboxStatus::live);
  const auto quote = *item().quote;
  // Latching the gate stops publication; a withdrawal must still work because it takes exposure
  // away.
  controller->gate().latch();
  ASSERT_FALSE(controller->gate().enabled());

  // The exchange refuses: the quote stays live here and there, the entry failed.
  plan("POST", quote_route() + "/" + quote.quote_id + "/withdraw", {{"mode", "error_ack"}, {"rule", "quote_not_live"}});
  // The request leaves, so one mutation is expected. A clear refusal ends the entry as failed, not
  // in flight, and the second try below is therefore not held up as uncertain.
  expect_refused(types::Withdraw{0, rfq_id, quote.version}, kUnavailable, true);
  EXPECT_EQ(item().quote->status, "live");
  EXPECT_EQ(journal().mutations().back().phase, types::OperationPhase::failed);
  EXPECT_EQ(on_exchange()->status, custom::QuoteStatus::live);

  const auto since = sim.last_mutation();
  const auto reply = act(types::Withdraw{0, rfq_id, quote.version});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(sim.mutations(since).size(), 1u);
  EXPECT_EQ(item().quote->status, "withdrawn");
  EXPECT_EQ(on_exchange()->status, custom::QuoteStatus::withdrawn);
}

TEST_F(ItemActions, AnAcceptedWithdrawalOfAnItemGoneMeanwhileStillSaves) {
  stage();
  approved();
  const auto quote = *item().quote;
  plan("POST", quote_route() + "/" + quote.quote_id + "/withdraw", {{"delay_ms", 1000}});
  const auto before = sim.last_request();
  auto pending = act_later(types::Withdraw{0, rfq_id, quote.version});
  ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.requests(before).empty(); }));
  std::uint64_t revision = 0;
  {
    // The item is removed while the exchange is still answering. The block ends before the wait so
    // that its lock is released; held longer, it would keep the action from saving and the future
    // from becoming ready.
    auto guard = sim.run(session.shared().bound_lock.lock());
    bound().inbox.erase(rfq_id);
    revision = bound().revision;  // read under the lock, as the action saves beside it
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message;
  // With no item left to mark withdrawn the action still reports success and saves, because the
  // exchange did carry it out.
  EXPECT_GT(bound().revision, revision);
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));
  EXPECT_EQ(on_exchange()->status, custom::QuoteStatus::withdrawn);
}

// The same account ready to go live: its subscription the exchange's demo subscription, an active
// policy, chosen limits and a reviewed configuration; the core holding the session and an agent
// control. `sync` latches the lane and reconciles it with the exchange, as the observation step
// does.
class GoLive : public ItemActions {
 protected:
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();

  void SetUp() override {
    ItemActions::SetUp();
    if (HasFatalFailure()) return;
    core->core->set_agent_control(control);
    // The core gets a copy of the session. Copies share their state through shared(), so a change
    // made through one is seen by the other.
    core->core->set_make_session(std::make_shared<Session>(session), sim.runtime);
    session.attach_agent(*control);
    h.exchange->change([](exchange::ExchangeSnapshot& s) { s.positions_generation = s.catalog_generation; });
    const auto page = sim.run(sim.bearer(key)->subscriptions(std::nullopt)).value();
    // Points into `page`, which therefore has to stay in scope until the rewrite has copied the
    // filters. With several matching subscriptions the last one is taken.
    const exchange::custom::maker::Subscription* demo = nullptr;
    for (const auto& listed : page.subscriptions) {
      if (listed.filters.description.starts_with("Demo")) demo = &listed;
    }
    ASSERT_TRUE(demo);
    const std::uint64_t policy_revision = store::identity_number(store_path()).value();
    rewrite([&](store::Saved& s) {
      auto& subscription = s.subscriptions.at("sub-1");
      subscription.server_id = demo->subscription_id;
      const auto& f = demo->filters;
      subscription.reviewed->description = f.description;
      subscription.reviewed->filters = types::SubscriptionFilters{
          f.assets, f.allow_combinations, f.block_kinds, f.min_expiry_ms, f.max_expiry_ms, f.max_payout_usd,
          f.rfqs_per_second};
      // The policy is staged and then applied under the same revision; applying is what makes it
      // active. A failed ASSERT in here leaves the lambda and not SetUp.
      ASSERT_TRUE(s.policy.stage(local_test::policy(), policy_revision, sim.now()));
      ASSERT_TRUE(s.policy.apply(policy_revision, sim.now()));
      s.limits_chosen = true;
      s.reviewed_configuration = s.configuration_revision;
    });
    ASSERT_TRUE(snapshot());
    ASSERT_EQ(item().mode, types::HandlingMode::approveQuotes);
  }

  lifecycle::Binding binding() const { return {account, *key.key_id, 1, kConfiguration}; }
  // The order matters: the latch closes the gate, the reconciliation checks with the exchange, the
  // recovery is applied to the store, and the result is moved into the runtime state after its
  // last use here. The gate stays closed; opening it is left to GoLive or Resume.
  void sync() {
    session.latch();
    auto synced = sim.run(controller->reconcile(*session.pricing_transport(), binding()));
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(sim.run(session.apply_recovery(sim.runtime, live(), *synced)));
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.recovery = std::move(*synced);
  }
  // Calls the core's own Resume under the core lock, not the Make action. Values go in as
  // parameters since a coroutine copies those into its frame but not a lambda's captures.
  util::Status resume(std::optional<std::uint64_t> epoch) {
    return sim.run([](std::shared_ptr<core::LockedCore> c, std::optional<std::uint64_t> e) -> asio::awaitable<util::Status> {
      auto guard = co_await c->mutex.lock();
      co_return co_await c->core->resume_guarded(e);
    }(core, epoch));
  }
  std::string reviewed_go_live() {
    const auto reply = act(types::ReviewGoLive{0});
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply || !reply->go_live_review) return {};
    return reply->go_live_review->token;
  }
};

TEST_F(GoLive, TheReviewedConfigurationGoesLiveAndResumeFollowsItWithoutANewReview) {
  stage();
  ASSERT_TRUE(item().draft_quote);
  sync();
  ASSERT_FALSE(controller->gate().enabled());

  const std::string first = reviewed_go_live();
  ASSERT_EQ(first.size(), 32u);
  const std::string second = reviewed_go_live();
  ASSERT_NE(second, first);
  const auto review = session.shared().runtime.go_live->review;
  EXPECT_EQ(review.configuration_revision, kConfiguration);
  ASSERT_EQ(review.subscription_versions.size(), 1u);
  EXPECT_EQ(review.subscription_versions[0].id, "sub-1");
  EXPECT_EQ(review.policy_version, bound().policy.active->version);
  expect_refused(types::GoLive{0, first}, kUnavailable);

  const auto reply = act(types::GoLive{0, second});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(controller->gate().enabled());
  EXPECT_FALSE(reply->paused);
  EXPECT_FALSE(reply->go_live_review);
  // The activation is saved in the store while the review is cleared from memory. Resume relies on
  // the saved activation, so it needs no token.
  EXPECT_EQ(bound().activated_configuration, kConfiguration);
  EXPECT_FALSE(session.shared().runtime.go_live);
  // The resumption drops the drafts staged before it.
  EXPECT_FALSE(item().draft_quote);
  EXPECT_FALSE(item().quote_review);
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));
  expect_refused(types::GoLive{0, second}, kUnavailable);

  // A STOP latches the lane; after the next sync Resume takes it live again.
  sync();
  ASSERT_FALSE(controller->gate().enabled());
  const auto resumed = act(types::Resume{0});
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_TRUE(controller->gate().enabled());

  // A new configuration revision needs a new review.
  sync();
  // The activation still names the old revision, now one behind, so Resume is refused although the
  // lane is synced.
  rewrite([](store::Saved& s) { s.configuration_revision += 1; });
  ASSERT_TRUE(snapshot());  // the items' request tokens follow the new revision
  expect_refused(types::Resume{0}, kUnavailable);
}

TEST_F(GoLive, AReviewFromBeforeASignOutAndSignInNoLongerGoesLive) {
  sync();
  const std::string token = reviewed_go_live();
  // The same key is bound again and the lane synced, so the refusal comes from the review having
  // ended with the earlier sign-in.
  session.clear_credential();
  session.bind_credential(sim.runtime, key, sim.generation.subscribe(), nullptr, types::Flavor::real);
  sync();
  expect_refused(types::GoLive{0, token}, kUnavailable);
  EXPECT_FALSE(bound().activated_configuration);
  EXPECT_FALSE(controller->gate().enabled());
}

TEST_F(GoLive, AFailedResumptionKeepsTheActivationForALaterResume) {
  sync();
  const std::string token = reviewed_go_live();
  h.exchange->resume_fails = "Exchange did not confirm Resume";
  const auto refused = act(types::GoLive{0, token});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnavailable);
  // The activation is saved before the exchange confirms. A failed confirmation leaves the gate
  // closed but the activation stored, so a later Resume can finish without another review. The
  // caller gets the general refusal and not the exchange's sentence.
  EXPECT_EQ(bound().activated_configuration, kConfiguration);
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));
  EXPECT_FALSE(controller->gate().enabled());
  EXPECT_TRUE(session.shared().runtime.go_live);

  h.exchange->resume_fails.reset();
  const auto resumed = act(types::Resume{0});
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_TRUE(controller->gate().enabled());
}

TEST_F(GoLive, TheCoresResumeRefusesTheMakeLaneUnlessEverythingStillHolds) {
  // Never activated: the sheet lane resumes, the Make lane stays as it was.
  sync();
  // The core's Resume succeeds here although the Make lane stays closed: a lane that was not
  // activated is skipped, not treated as an error.
  ASSERT_TRUE(resume(session.epoch()));
  EXPECT_FALSE(controller->gate().enabled());
  // From here on the lane counts as activated, so a condition that fails refuses the whole Resume.
  rewrite([](store::Saved& s) { s.activated_configuration = s.configuration_revision; });

  // Read when the case runs, not when the table is built, because sync and one of the changes
  // latch the lane and so move the epoch.
  const auto now = [this]() -> std::optional<std::uint64_t> { return session.epoch(); };
  const auto market = [this](std::function<void(exchange::ExchangeSnapshot&)> edit) {
    return [this, edit] { h.exchange->change(edit); };
  };
  const auto store_change = [this](std::function<void(store::Saved&)> edit) {
    return [this, edit] { rewrite(edit); };
  };
  const std::string superseded = "Resume request was superseded by STOP. Review the current state and Resume again.";
  const std::string status_changed = "Make exchange status changed. Wait for exchange sync before Resume.";
  const std::string review = "Review the current Make configuration and subscriptions before Resume.";
  // A row spoils one condition of an otherwise ready lane and names the sentence expected. Passing
  // the epoch minus one stands for a request started before a latch; giving no epoch is refused
  // the same way.
  const struct {
    std::string name;
    std::function<void()> change;
    std::function<std::optional<std::uint64_t>()> epoch;
    std::string sentence;
  } cases[] = {
      {"no epoch given", [] {}, [] { return std::optional<std::uint64_t>(); }, superseded},
      {"a STOP after the epoch was read", [] {}, [this] { return std::optional(session.epoch() - 1); }, superseded},
      {"no sync since the latch", [this] { session.latch(); }, now, "Make exchange sync must complete before Resume"},
      {"reconciliation pending",
       market([](exchange::ExchangeSnapshot& s) { s.custom.edit().reconciliation_pending = true; }), now,
       status_changed},
      {"another connection", market([](exchange::ExchangeSnapshot& s) { s.catalog_generation = 2; }), now,
       status_changed},
      {"no fresh server time", [this] { clock->server = 0; }, now, "Fresh server time unavailable"},
      {"a subscription the exchange has not confirmed",
       store_change([](store::Saved& s) { s.subscriptions.at("sub-1").remote_state = types::RemoteState::pending; }),
       now, review},
      {"limits never chosen", store_change([](store::Saved& s) { s.limits_chosen = false; }), now, review},
      {"a withdrawal unconfirmed",
       [this] {
         const std::lock_guard lock(session.shared().runtime_mutex);
         session.shared().runtime.withdrawal_unconfirmed = true;
       },
       now, "Quotes may still be live: Retry withdraw."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync();
    c.change();
    const std::string bytes = read_bytes(store_path());
    const auto resumed = resume(c.epoch());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), c.sentence);
    EXPECT_FALSE(controller->gate().enabled());
    EXPECT_EQ(read_bytes(store_path()), bytes);
    // Put back what the case changed.
    {
      // The values are restored after rows that did not touch them too, which keeps one row from
      // leaking into the next.
      const std::lock_guard lock(session.shared().runtime_mutex);
      session.shared().runtime.withdrawal_unconfirmed = false;
    }
    h.exchange->change([](exchange::ExchangeSnapshot& s) {
      s.custom.edit().reconciliation_pending = false;
      s.catalog_generation = 1;
      s.positions_generation = 1;
    });
    refresh_market();
    rewrite([](store::Saved& s) {
      s.subscriptions.at("sub-1").remote_state = types::RemoteState::confirmed;
      s.limits_chosen = true;
    });
  }

  sync();
  // Shows that the restored lane can resume, so the refusals above came from the changes and not
  // from a lane that was unready throughout.
  ASSERT_TRUE(resume(session.epoch()));
  EXPECT_TRUE(controller->gate().enabled());
}

TEST_F(GoLive, WithoutAMakeSessionTheCoresResumeResumesThePoolOnceTheExchangeIsReconciled) {
  core->core->set_make_session(nullptr, sim.runtime);
  control->pause();
  ASSERT_TRUE(control->current_settings().paused);
  ASSERT_TRUE(control->pool()->snapshot().paused);

  // Without a Make session no epoch is needed. While reconciliation is pending, Resume clears the
  // paused setting but leaves the pool paused; a second Resume, once it is done, releases the
  // pool.
  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.custom.edit().reconciliation_pending = true; });
  ASSERT_TRUE(resume(std::nullopt));
  EXPECT_FALSE(control->current_settings().paused);
  EXPECT_TRUE(control->pool()->snapshot().paused);

  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.custom.edit().reconciliation_pending = false; });
  ASSERT_TRUE(resume(std::nullopt));
  EXPECT_FALSE(control->pool()->snapshot().paused);
}

}  // namespace
}  // namespace lane_b::make::pipeline_test::item_actions_test
