// The two item actions that hand an RFQ to pricing, through the item frame against the simulated
// exchange: the user's approval of a routed request, and a staged quote priced and staged again;
// the checks that refuse a new pricing run before the job start sees it; a quote the user
// withdrew, which only the user's next act on the item quotes again, in every handling mode; and
// an approval racing wakes of the session's epoch channel.

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "lane_b/make/jobs_fixture.hpp"
#include "lane_b/make/local_fixture.hpp"

namespace lane_b::make::pipeline_test::request_approval_test {
namespace {

using types::ErrorCode;
using types::HandlingMode;
using types::InboxStatus;
using types::MakeError;
using Reply = std::expected<types::MakeSnapshot, MakeError>;

// The checks ahead of the job start and an approval given up while it waits answer with this same
// error.
const MakeError kUnavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");

// Takes the core's lock for the snapshot and holds it until the coroutine returns. The shared
// pointer is passed by value, so the core outlives the wait.
boost::asio::awaitable<core::AppSnapshot> app_snapshot(std::shared_ptr<core::LockedCore> core) {
  auto guard = co_await core->mutex.lock();
  co_return core->core->snapshot();
}

// Parameters are taken by value because a coroutine's frame keeps its own copies, while references
// to a caller's temporaries could dangle after the first suspension. Only the runtime is a plain
// pointer and must outlive the call.
boost::asio::awaitable<Reply> act_on(Session session, util::async::Runtime* runtime, types::Request request,
                                     Facts facts, std::shared_ptr<core::LockedCore> core,
                                     std::shared_ptr<agent::AgentControl> control, std::uint64_t epoch) {
  co_return co_await session.handle_active(*runtime, std::move(request), std::move(facts), std::move(core),
                                           std::move(control), epoch);
}

// The pipeline's account with a reviewed policy and one reviewed subscription in `mode`, the item
// projected by a first snapshot (its request token is the lane's own).
class RequestApproval : public Jobs {
 protected:
  // Run before anything else in a test. The policy and the recovery record come first, then the
  // subscription reviewed in `mode`, and the snapshot last, because the snapshot gives the item
  // the mode and the request token that the acts need.
  void use_mode(HandlingMode mode) {
    install_policy();
    {
      // As the exchange sync that opened the gate leaves it: a recovery on record.
      const std::lock_guard lock(session.shared().runtime_mutex);
      session.shared().runtime.recovery = recovery::Snapshot{};
    }
    review_subscription(mode);
    const auto first = act_snapshot();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(item().mode, mode);
    ASSERT_FALSE(item().request_token.empty());
  }
  // The facts the core's snapshot gives (the routed offers among them) at the test's server time.
  Facts live() {
    Facts out = runtime::facts(sim.run(app_snapshot(core))).value();
    // Replaces the time with the test's clock, so that a case can move to the end of an item's
    // window without waiting.
    out.server_now = clock->server;
    return out;
  }
  Reply act_snapshot() {
    return sim.run(session.execute(sim.runtime, types::Request{account, types::Snapshot{}}, live(), control));
  }
  Reply act(types::Input input) {
    // Fills in the store's current revision, which is why the tests below write 0 in that place.
    input = local_test::at(std::move(input), bound().revision);
    // The epoch is read at the moment of the call, so the act starts with the current one.
    return sim.run(act_on(session, &sim.runtime, types::Request{account, std::move(input)}, live(), core,
                          control, session.epoch()));
  }
  std::string token() { return item().request_token; }
  // Waits for the RFQ's job, then reads the item under the session's lock.
  types::InboxItem priced() {
    // A timeout is reported but does not stop the test. The item is returned anyway, so callers
    // still check its status.
    EXPECT_TRUE(job_ended());
    return cached_item();
  }
};

TEST_F(RequestApproval, AnApprovedRequestIsPricedByThePolicyAndPublished) {
  use_mode(HandlingMode::approveRequests);
  ASSERT_TRUE(schedule());
  EXPECT_FALSE(job_running());  // approveRequests waits for the user
  // Taken after the scheduling step, so the log below counts only what the approval caused.
  const auto since = sim.last_mutation();
  const auto reply = act(types::ApproveRequest{0, token(), rfq_id});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto item = priced();
  EXPECT_EQ(item.status, InboxStatus::live) << item.reason.value_or("");
  ASSERT_TRUE(item.quote);
  const auto sent = sim.mutations(since);
  // One approval leads to one submission, with no separate approval of the quote in this mode.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("operation"), "custom_quote_submit");
  EXPECT_TRUE(saved_as_cached());
}

TEST_F(RequestApproval, AStagedQuoteIsPricedAgainThenReviewedAndApprovedOntoTheExchange) {
  use_mode(HandlingMode::approveQuotes);
  ASSERT_TRUE(schedule());
  auto staged = priced();
  ASSERT_EQ(staged.status, InboxStatus::awaitingQuoteApproval) << staged.reason.value_or("");
  ASSERT_TRUE(staged.draft_quote);
  // Kept so that the second run can be told from the first: a new pricing has to give the draft a
  // higher revision.
  const std::uint64_t first_draft = staged.draft_quote->revision;

  const auto refreshed = act(types::StageQuote{0, rfq_id, token()});
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  staged = priced();
  ASSERT_EQ(staged.status, InboxStatus::awaitingQuoteApproval) << staged.reason.value_or("");
  ASSERT_TRUE(staged.draft_quote);
  EXPECT_GT(staged.draft_quote->revision, first_draft);

  // The review names the draft's revision, and so applies to that draft only. It leaves a token on
  // the item, which the approval below has to bring back.
  const auto reviewed = act(types::ReviewQuote{0, rfq_id, staged.draft_quote->revision});
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  ASSERT_TRUE(item().quote_review);
  // Marked just before the approval, so the single mutation counted below is the approval's own.
  const auto since = sim.last_mutation();
  const auto approved = act(types::ApproveQuote{0, rfq_id, item().quote_review->token});
  ASSERT_TRUE(approved) << approved.error().message << " (" << static_cast<int>(approved.error().code) << ")";
  EXPECT_EQ(item().status, InboxStatus::live);
  ASSERT_EQ(sim.mutations(since).size(), 1u);
  // Reads the quote back from the exchange, so the item's quote id is compared with what is really
  // there.
  const auto on_exchange = sim.run(sim.bearer(key)->rfq(rfq_id)).value().entry.quote;
  ASSERT_TRUE(on_exchange);
  EXPECT_EQ(on_exchange->quote_id, item().quote->quote_id);
}

TEST_F(RequestApproval, ANewPricingRunIsRefusedUnlessTheItemWaitsForQuoteApprovalInItsWindow) {
  use_mode(HandlingMode::approveQuotes);
  ASSERT_TRUE(schedule());
  ASSERT_EQ(priced().status, InboxStatus::awaitingQuoteApproval);
  // Both values are copied before the cases run, because some cases change the item or the clock
  // they come from.
  const std::int64_t window_end = item().offer.window_ends_at;
  const std::string token = this->token();

  struct Case {
    std::string name;
    std::function<void()> change;  // applied to the bound store and its file, or the clock
    std::string token;
  };
  // Each case breaks one condition and leaves the others as a successful call has them, so a
  // refusal points to that condition.
  const Case cases[] = {
      {"the lane in approveRequests mode", [&] { rewrite([](store::Saved& s) {
         s.settings.mode = HandlingMode::approveRequests; }); }, token},
      {"the item already live", [&] { rewrite([](store::Saved& s) {
         s.inbox.begin()->second.status = InboxStatus::live; }); }, token},
      {"the token in upper case", [] {}, [&] {
         // The comparison is exact, so a token that differs only in case is refused.
         std::string upper = token;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper; }()},
      {"an empty token", [] {}, ""},
      {"an empty token on an item without one", [&] { rewrite([](store::Saved& s) {
         // Item and request both have an empty token here. Two equal empty texts must not count as
         // a match.
         s.inbox.begin()->second.request_token.clear(); }); }, ""},
      {"the server time at the window's end", [&] { clock->server = window_end; }, token},
      {"no server time", [&] { clock->server = 0; }, token},
  };
  const std::int64_t server = clock->server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole saved state and the clock are put back after each case, so no change carries over
    // to the next one.
    const store::Saved kept = bound();
    c.change();
    // The snapshot runs before the file is read, so anything it saves is not taken for a write by
    // the refused act.
    ASSERT_TRUE(act_snapshot());
    const std::string bytes = read_bytes(store_path());
    const auto reply = act(types::StageQuote{0, rfq_id, c.token});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kUnavailable) << reply.error().message;
    // The refusal must come before any change is saved: the file stays the same byte for byte.
    EXPECT_TRUE(read_bytes(store_path()) == bytes);
    EXPECT_FALSE(job_running());
    rewrite([&](store::Saved& s) { s = kept; });
    clock->server = server;
  }

  // One millisecond before the window's end the job start is reached.
  clock->server = window_end - 1;
  // The window's end is exclusive: at window_end the loop above was refused, and one millisecond
  // earlier the call goes through.
  set_reading(5, 0);
  const auto reply = act(types::StageQuote{0, rfq_id, token});
  ASSERT_TRUE(reply) << reply.error().message;
}

TEST_F(RequestApproval, WhileTheLaneIsPausedEveryNewPricingRunIsRefused) {
  use_mode(HandlingMode::approveQuotes);
  ASSERT_TRUE(schedule());
  ASSERT_EQ(priced().status, InboxStatus::awaitingQuoteApproval);
  // The item still waits for quote approval and its token is valid, so the refusal comes from the
  // latched gate alone.
  controller->gate().latch();
  const std::string bytes = read_bytes(store_path());
  const auto reply = act(types::StageQuote{0, rfq_id, token()});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kUnavailable) << reply.error().message;
  EXPECT_TRUE(read_bytes(store_path()) == bytes);
}

TEST_F(RequestApproval, AnApprovalOfAnRfqWithoutAnItemIsTheJobStartsRefusal) {
  use_mode(HandlingMode::approveRequests);
  const std::string bytes = read_bytes(store_path());
  // Asks the job start directly to learn its refusal. The act below must return that same error,
  // which shows that no earlier check answered in its place.
  const auto direct = sim.run(session.start_job(sim.runtime, now_facts(), core, control, "no-such-rfq", token(),
                                                dispatcher::StartReason::requestApproval));
  ASSERT_FALSE(direct);
  const auto reply = act(types::ApproveRequest{0, token(), "no-such-rfq"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), direct.error()) << reply.error().message;
  EXPECT_TRUE(read_bytes(store_path()) == bytes);
}

// A quote published in each handling mode and then withdrawn by the user.
class WithdrawnQuote : public RequestApproval, public ::testing::WithParamInterface<HandlingMode> {
 protected:
  void SetUp() override {
    RequestApproval::SetUp();
    // An ASSERT that fails in the base setup only returns from that function, so this check keeps
    // the mode from being set on a half-built fixture.
    if (HasFatalFailure()) return;
    use_mode(GetParam());
  }

  // The user's way to have the item quoted: by the step in automatic mode, by approving the
  // request, or by approving the quote a job staged.
  void publish(bool first) {
    const HandlingMode mode = GetParam();
    if (mode == HandlingMode::automatic) {
      // The first quote may come from the scheduling step. After a withdrawal, scheduling leaves
      // the item alone, so the second time the user has to ask with StageQuote.
      if (first) {
        ASSERT_TRUE(schedule());
      } else {
        const auto reply = act(types::StageQuote{0, rfq_id, token()});
        ASSERT_TRUE(reply) << reply.error().message;
      }
    } else if (mode == HandlingMode::approveRequests) {
      // In this mode both times go through the user's approval, so `first` makes no difference.
      const auto reply = act(types::ApproveRequest{0, token(), rfq_id});
      ASSERT_TRUE(reply) << reply.error().message;
    } else {
      if (first) {
        ASSERT_TRUE(schedule());
      } else {
        const auto reply = act(types::StageQuote{0, rfq_id, token()});
        ASSERT_TRUE(reply) << reply.error().message;
      }
      // The job only stages a draft here. Review and approval must follow in that order, since the
      // approval needs the token the review creates.
      const auto staged = priced();
      ASSERT_EQ(staged.status, InboxStatus::awaitingQuoteApproval) << staged.reason.value_or("");
      ASSERT_TRUE(act(types::ReviewQuote{0, rfq_id, staged.draft_quote->revision}));
      ASSERT_TRUE(item().quote_review);
      const auto approved = act(types::ApproveQuote{0, rfq_id, item().quote_review->token});
      ASSERT_TRUE(approved) << approved.error().message;
    }
    // In the first two modes this waits for the pricing job. With approveQuotes that job has
    // already ended, and this reads the item the approval left.
    const auto quoted = priced();
    ASSERT_EQ(quoted.status, InboxStatus::live) << quoted.reason.value_or("");
    ASSERT_TRUE(quoted.quote);
    ASSERT_EQ(quoted.quote->status, "live");
  }

  // One observation step's scheduling a second later, with a fresh price.
  void step() {
    // The clock moves before the market is refreshed, so the price is fresh at the new time and an
    // old price cannot be why no job starts.
    monotonic.advance(std::chrono::seconds(1));
    refresh_market();
    ASSERT_TRUE(schedule());
  }

};

TEST_P(WithdrawnQuote, StaysWithdrawnForThreeStepsAndTheUsersNextActQuotesAgain) {
  publish(true);
  if (HasFatalFailure()) return;
  const std::int64_t before = sim.last_mutation();
  // The withdrawal names the quote version it is meant for.
  const auto withdrawn = act(types::Withdraw{0, rfq_id, item().quote->version});
  ASSERT_TRUE(withdrawn) << withdrawn.error().message;
  ASSERT_EQ(sim.mutations(before).size(), 1u);
  // Taken after the withdrawal, so the log from here on shows only what the steps and the later
  // act send.
  const std::int64_t since = sim.last_mutation();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    step();
    EXPECT_FALSE(job_running());
    const auto held = cached_item();
    // The item's status stays live although its quote is withdrawn. Code that needs to know
    // whether a quote stands must look at the quote's own status.
    EXPECT_EQ(held.status, InboxStatus::live);
    EXPECT_FALSE(held.draft_quote);
  }
  EXPECT_TRUE(sim.mutations(since).empty());
  const auto shown = act_snapshot();
  ASSERT_TRUE(shown) << shown.error().message;
  const types::InboxItem* card = types::find_item(shown->inbox, rfq_id);
  ASSERT_TRUE(card && card->quote);
  EXPECT_EQ(card->quote->status, "withdrawn");
  const auto on_exchange = sim.run(sim.bearer(key)->rfq(rfq_id)).value().entry.quote;
  // The exchange may drop the quote from its answer or keep it with another status. Either is fine
  // as long as it is not live.
  EXPECT_TRUE(!on_exchange || on_exchange->status != exchange::custom::QuoteStatus::live);

  // The steps above moved the clock, so the price is renewed before the pricing that has to
  // succeed.
  refresh_market();
  publish(false);
  if (HasFatalFailure()) return;
  const auto sent = sim.mutations(since);
  ASSERT_EQ(sent.size(), 1u);
  // The withdrawn quote is not updated. Quoting again sends a new submission, and just one.
  EXPECT_EQ(sent[0].at("operation"), "custom_quote_submit") << sent[0].dump();
}

INSTANTIATE_TEST_SUITE_P(EachMode, WithdrawnQuote,
                         ::testing::Values(HandlingMode::automatic, HandlingMode::approveRequests,
                                           HandlingMode::approveQuotes),
                         [](const auto& info) {
                           // Names each run after the mode's JSON text, so a failure shows the
                           // mode instead of an index.
                           return std::string(types::json_enum(util::json::Tag<HandlingMode>{}).text(info.param));
                         });

TEST_F(RequestApproval, AWithdrawalStopsTheRepricingRunningForItsRfq) {
  use_mode(HandlingMode::automatic);
  ASSERT_TRUE(schedule());
  ASSERT_EQ(priced().status, InboxStatus::live);
  // Read before the repricing starts, so the withdrawal names the version that is on the exchange.
  const std::uint64_t version = item().quote->version;
  // The next pricing's read of the request is held back, so the job is still running.
  sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/maker"}, {"delay_ms", 1500}});
  const std::int64_t since = sim.last_mutation();
  ASSERT_TRUE(start(dispatcher::StartReason::scheduled, token()));
  // Depends on the delayed read above. If the job had already ended, the test would not show a
  // withdrawal stopping it.
  ASSERT_TRUE(job_running());

  const auto withdrawn = act(types::Withdraw{0, rfq_id, version});
  ASSERT_TRUE(withdrawn) << withdrawn.error().message;
  // The job is already stopped when the act returns, so no later wait is needed.
  EXPECT_FALSE(job_running());
  const auto held = cached_item();
  EXPECT_EQ(held.status, InboxStatus::live);
  ASSERT_TRUE(held.quote);
  EXPECT_EQ(held.quote->status, "withdrawn");
  EXPECT_TRUE(saved_as_cached());
  // A further scheduling step must not bring back the job that the withdrawal stopped.
  ASSERT_TRUE(schedule());
  EXPECT_FALSE(job_running());
  // The withdrawal is the only mutation, so the interrupted job sent no update before or after it.
  const auto sent = sim.mutations(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("operation"), "custom_quote_withdraw") << sent[0].dump();
}

// Goes through the session's own routing and passes neither facts nor an epoch, unlike act_on.
boost::asio::awaitable<Reply> routed_request(Session session, util::async::Runtime* runtime, types::Request request,
                                            std::shared_ptr<core::LockedCore> core,
                                            std::shared_ptr<agent::AgentControl> control) {
  co_return co_await session.request(*runtime, std::move(request), std::move(core), std::move(control));
}

// An approval through the routing, held at its live-quote capacity read while something wakes the
// session's epoch channel: given up only when what it relies on changed.
TEST_F(RequestApproval, AnApprovalRunsOnThroughUnrelatedWakesAndIsGivenUpWhenWhatItReliesOnChanged) {
  use_mode(HandlingMode::approveRequests);
  const auto close = [&](const std::string& id) {
    ASSERT_TRUE(sim.run(session.close_rfq(sim.runtime, account, types::Flavor::real, id, "filled")));
  };
  struct Case {
    std::string name;
    std::function<void()> wake;
    bool refused;
  };
  // The cases share one session and run in order. The last one binds another key, so a case placed
  // after it would no longer run under the fixture's key.
  const Case cases[] = {
      {"another RFQ closed", [&] {
         const std::string other = sim.offer();
         rewrite([&](store::Saved& s) { s.inbox.emplace(other, routed(other)); });
         // Closing any RFQ wakes the channel. The waiting approval has to see that its own RFQ is
         // untouched and go on waiting.
         close(other);
       }, false},
      {"a calculation check ended", [&] { session.shared().epoch_channel.notify(); }, false},
      {"its own RFQ closed", [&] { close(rfq_id); }, true},
      // Settings applied meanwhile move the configuration revision; the next wake finds it.
      {"the configuration changed, then a wake", [&] {
         // The store changes without a wake. The approval notices the new revision only when the
         // notify makes it look again.
         rewrite([](store::Saved& s) { ++s.configuration_revision; });
         session.shared().epoch_channel.notify();
       }, true},
      {"STOP", [&] { session.latch(); }, true},
      {"another device key bound", [&] {
         session.bind_credential(sim.runtime, sim.create_key(), sim.generation.subscribe(), nullptr,
                                 types::Flavor::real);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's RFQ in each round. The cases capture it by reference, so "its own RFQ
    // closed" closes the one being approved now.
    rfq_id = sim.offer();
    rewrite([&](store::Saved& s) {
      auto item = routed(rfq_id);
      // Without a token the item gets one from the snapshot below, and the approval then uses the
      // lane's own.
      item.request_token.clear();
      s.inbox.emplace(rfq_id, item);
    });
    ASSERT_TRUE(act_snapshot());
    ASSERT_EQ(item().status, InboxStatus::awaitingRequestApproval);
    {
      // Read afresh, so that the approval waits for the exchange's answer.
      const std::lock_guard lock(session.shared().runtime_mutex);
      // With an empty capacity state the approval has to read the maker settings, and that read is
      // the one held next. With a capacity on record it might not wait at all.
      session.shared().runtime.capacity = capacity_sync::State{};
    }
    sim.control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-maker-settings"}, {"mode", "hold"}});
    auto reply = boost::asio::co_spawn(
        sim.runtime.strand(),
        routed_request(session, &sim.runtime,
                       types::Request{account, types::ApproveRequest{bound().revision, token(), rfq_id}}, core,
                       control),
        boost::asio::use_future);
    // The wake has to arrive while the approval waits. Once the exchange holds the read, that
    // point is reached.
    ASSERT_TRUE(lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); }));
    c.wake();
    // Gives the woken approval time to check its conditions before the answer arrives. Releasing
    // at once would let the answer race the wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.control("/route/release");
    const Reply answer = reply.get();
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kUnavailable);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      // Waits for the started job, so it does not run on into the next case.
      ASSERT_TRUE(job_ended());
    }
  }
}

}  // namespace
}  // namespace lane_b::make::pipeline_test::request_approval_test
