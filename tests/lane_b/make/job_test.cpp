// The pricing job of one admitted RFQ against the simulated exchange: what its outcome writes back
// to the item and when the RFQ is priced again, a gate latched under it, the reviewed policy's
// quote published in automatic mode, AI pricing's window and pool refusals, and the decisions
// about a decline or a closing that meets a running job.

#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "lane_b/make/jobs/job.hpp"
#include "lane_b/make/jobs_fixture.hpp"
#include "lane_b/make/quote_sink/sink.hpp"

namespace lane_b::make::pipeline_test {
namespace job_test {

using namespace std::chrono_literals;
using orchestration::Code;
using types::ErrorCode;
using types::HandlingMode;
using types::InboxStatus;
using types::MakeError;

const MakeError kUnavailable(ErrorCode::unavailable, "Make is unavailable. Check exchange access and reconciliation.");
constexpr std::string_view kFailed = "Pricing did not complete; no new permission was granted.";
constexpr std::string_view kRefreshFailed = "Quote draft refresh did not complete. Refresh to try again.";
constexpr std::string_view kPoolFull = "Declined locally: AI pricing capacity is full.";
constexpr std::string_view kNoProgram = "Declined locally: no supported signed-in CLI is available.";
constexpr std::string_view kLimit = "Max live quotes reached; new requests wait.";
constexpr std::string_view kUncertainSynced =
    "An uncertain maker action paused Make. Exchange sync complete. Explicit Resume is required before Make can "
    "publish.";

TEST(WriteBack, TheOutcomeRefreshFlagAndStatusGiveTheItemsNewStatusAndReason) {
  const auto pricing = InboxStatus::pricing;
  const auto awaiting = InboxStatus::awaitingQuoteApproval;
  const std::optional<Code> none;
  const struct {
    std::string name;
    bool succeeded;
    std::optional<Code> failure;
    bool refresh;
    std::optional<HandlingMode> mode;
    InboxStatus status;
    std::optional<InboxStatus> to;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"success, automatic", true, none, false, HandlingMode::automatic, pricing, InboxStatus::live, std::nullopt},
      {"success, approveQuotes", true, none, false, HandlingMode::approveQuotes, pricing, awaiting, std::nullopt},
      {"success, already awaiting approval", true, none, false, HandlingMode::approveQuotes, awaiting, std::nullopt,
       std::nullopt},
      {"live_quote_limit", false, Code::live_quote_limit, false, HandlingMode::automatic, pricing,
       InboxStatus::received, kLimit},
      {"live_quote_limit, refreshing", false, Code::live_quote_limit, true, HandlingMode::approveQuotes, pricing,
       InboxStatus::received, kLimit},
      {"live_quote_limit, no longer pricing", false, Code::live_quote_limit, false, HandlingMode::automatic,
       InboxStatus::live, std::nullopt, std::nullopt},
      {"refreshing, pool full", false, Code::capacity, true, HandlingMode::approveQuotes, pricing, awaiting,
       kRefreshFailed},
      {"refreshing, no program", false, Code::unsupported_cli, true, HandlingMode::approveQuotes, pricing, awaiting,
       kRefreshFailed},
      {"refreshing, no longer pricing", false, Code::expired, true, HandlingMode::approveQuotes,
       InboxStatus::received, std::nullopt, std::nullopt},
      {"pool full", false, Code::capacity, false, HandlingMode::automatic, pricing, InboxStatus::declined, kPoolFull},
      {"pool full, any status", false, Code::capacity, false, HandlingMode::automatic, InboxStatus::live,
       InboxStatus::declined, kPoolFull},
      {"no program", false, Code::unsupported_cli, false, HandlingMode::automatic, pricing, InboxStatus::declined,
       kNoProgram},
      {"policy refusal", false, Code::policy_refusal, false, HandlingMode::automatic, pricing, InboxStatus::received,
       kFailed},
      {"awaiting the request's approval", false, Code::awaiting_request_approval, false,
       HandlingMode::approveRequests, awaiting, InboxStatus::received, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto change = jobs::write_back(c.succeeded, c.failure, c.refresh, c.mode, c.status);
    EXPECT_EQ(change.status, c.to);
    EXPECT_EQ(change.reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
  }
}

TEST(RetryAfter, FailuresAndDraftsWaitFiveSecondsAndAnUnchangedLiveQuoteItsValidity) {
  const std::int64_t now = 1'800'000'000'000;
  types::MakeQuote quote;
  quote.quote_id = "q-1";
  quote.version = 2;
  quote.valid_until = now + 12'000;
  quote.status = "live";
  types::InboxItem live;
  live.status = InboxStatus::live;
  live.mode = HandlingMode::automatic;
  live.quote = quote;
  auto without = live;
  without.quote.reset();
  auto staged = live;
  staged.mode = HandlingMode::approveQuotes;
  auto declined = live;
  declined.status = InboxStatus::declined;
  auto republished = quote;
  republished.version = 3;
  auto past = live;
  past.quote->valid_until = now - 1;
  const struct {
    std::string name;
    bool failed;
    const types::InboxItem* item;
    std::optional<types::MakeQuote> starting;
    std::optional<std::int64_t> delay;
  } cases[] = {
      {"failed", true, &live, quote, 5'000},
      {"no quote", false, &without, std::nullopt, 5'000},
      {"approveQuotes", false, &staged, quote, 5'000},
      {"the same live quote", false, &live, quote, 12'000},
      {"the same quote past its validity", false, &past, past.quote, 0},
      {"a new quote", false, &live, republished, std::nullopt},
      {"no starting quote", false, &live, std::nullopt, std::nullopt},
      {"declined", true, &declined, quote, std::nullopt},
      {"gone", true, nullptr, quote, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobs::retry_after(c.failed, c.item, c.starting, now), c.delay);
  }
}

class JobTest : public Jobs {
 protected:
  std::string quote_route() { return "/v1/custom-rfqs/" + rfq_id + "/quotes"; }
  void plan(const std::string& method, const std::string& path, nlohmann::json route) {
    route["method"] = method;
    route["path"] = path;
    sim.control("/route/next", route);
  }
  // The server time the job prices at, with a BTC price observed then.
  void set_server(std::int64_t at) {
    clock->server = at;
    h.exchange->change([&](exchange::ExchangeSnapshot& s) {
      s.source_prices["BTCUSDT"] = exchange::SourcePrice{"binance-spot", "60000", 1, at};
    });
  }
  // Routes a new RFQ with a window of `window_s` and makes it the test's item.
  void route_new(int window_s = 60) {
    rfq_id = sim.offer(window_s);
    rewrite([&](store::Saved& s) { s.inbox.emplace(rfq_id, routed(rfq_id)); });
  }
  std::shared_ptr<quote_sink::Sink> running_sink() {
    return with_state([&](const runtime::State& s) -> std::shared_ptr<quote_sink::Sink> {
      const auto it = s.jobs.find(rfq_id);
      return it == s.jobs.end() ? nullptr : it->second.sink;
    });
  }
  std::expected<types::MakeSnapshot, MakeError> decline() {
    const types::Request request{account, types::Decline{bound().revision, rfq_id}};
    return sim.run(session.execute(sim.runtime, request, now_facts(), control));
  }
  std::vector<journal::Mutation> journaled() {
    return sim.run([](controller::Controller& c) -> boost::asio::awaitable<std::vector<journal::Mutation>> {
      auto locked = co_await c.lock_journal();
      co_return locked.journal.mutations();
    }(*controller));
  }
  // Waits until the running job is sending its quote; whether it came to that.
  bool quote_sending() {
    return lane_b_test::eventually([&] {
      const auto sink = running_sink();
      return sink && sink->sending();
    });
  }
  // A new RFQ routed after the test's own is priced and quoted with one submit: nothing the test
  // left behind holds the lane back.
  void expect_next_rfq_quoted() {
    route_new();
    refresh_market();
    const auto since = sim.last_mutation();
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(job_ended());
    EXPECT_EQ(cached_item().status, InboxStatus::live) << cached_item().reason.value_or("");
    const auto sent = sim.mutations(since);
    EXPECT_EQ(std::ranges::count_if(sent, [](const nlohmann::json& m) { return m.at("operation") == "custom_quote_submit"; }),
              1);
  }
  // Waits until no journal entry is in flight or unknown any more, then checks that each one
  // ended confirmed or failed.
  void expect_journal_settled() {
    ASSERT_TRUE(lane_b_test::eventually([&] {
      for (const auto& m : journaled()) {
        if (m.phase == types::OperationPhase::inFlight || m.phase == types::OperationPhase::unknown) return false;
      }
      return true;
    }));
    for (const auto& m : journaled()) {
      EXPECT_TRUE(m.phase == types::OperationPhase::confirmed || m.phase == types::OperationPhase::failed);
    }
  }
  // The requests `method` on `path` the exchange received since `since` (a seq of its request
  // log), oldest first: every arrival of a mutation, whether or not the exchange applied it.
  std::vector<nlohmann::json> arrivals(std::int64_t since, std::string_view method, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : sim.requests(since)) {
      if (r.at("method") == method && r.at("path") == path) out.push_back(std::move(r));
    }
    return out;
  }
  // The maker mutations on the test's RFQ that reached the exchange's handling since `since` (a
  // seq of its mutation log), oldest first.
  std::vector<nlohmann::json> mutations_on_rfq(std::int64_t since) {
    std::vector<nlohmann::json> out;
    for (auto& m : sim.mutations(since)) {
      const auto& payload = m.at("payload");
      if (payload.is_object() && payload.value("rfq_id", "") == rfq_id) out.push_back(std::move(m));
    }
    return out;
  }
  std::optional<journal::Mutation> journal_entry(std::uint64_t update_id) {
    for (auto& m : journaled()) {
      if (m.update_id == update_id) return std::move(m);
    }
    return std::nullopt;
  }
  // The test's RFQ quoted by the lane, and then inside that quote's refresh window (where a new
  // quote would last longer): the next step updates it. `quoted` is the live quote.
  void quote_and_come_due(types::MakeQuote& quoted) {
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(job_ended());
    const auto item = cached_item();
    ASSERT_EQ(item.status, InboxStatus::live) << item.reason.value_or("");
    ASSERT_TRUE(item.quote);
    quoted = *item.quote;
    set_server(quoted.valid_until - 2'000);
  }
  // The observation step, as the application runs it once a second, over a market whose
  // positions are read for this connection (so that a step may sync).
  auto observe() {
    h.exchange->change([](exchange::ExchangeSnapshot& s) { s.positions_generation = s.catalog_generation; });
    return sim.run(session.observe(sim.runtime, core, control));
  }
  // The explicit Resume after a sync.
  void resume() {
    const lifecycle::Binding binding{account, *key.key_id, 1, kConfiguration};
    ASSERT_TRUE(controller->gate().ready());
    const auto resumed = controller->gate().resume(binding, sim.now());
    ASSERT_TRUE(resumed) << resumed.error().message;
  }
  // A first step (which pauses and syncs, as after any sign-in) and the Resume; a step after it
  // with nothing uncertain keeps publishing and says nothing new.
  void observe_while_publishing() {
    const auto first = observe();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NO_FATAL_FAILURE(resume());
    const auto before = notice();
    const auto again = observe();
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(controller->gate().enabled());
    ASSERT_EQ(notice(), before);
  }
  std::optional<std::string> notice() {
    return with_state([](const runtime::State& s) { return s.warning; });
  }
};

TEST_F(JobTest, InAutomaticModeTheStepPublishesThePolicysQuote) {
  install_policy();
  const auto since = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  const auto priced = cached_item();
  EXPECT_EQ(priced.status, InboxStatus::live) << priced.reason.value_or("");
  ASSERT_TRUE(priced.quote);
  const auto sent = sim.mutations(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("operation"), "custom_quote_submit") << sent[0].dump();
  EXPECT_TRUE(saved_as_cached());
  // A fresh live quote: priced again once its validity is reached.
  const auto again = retry();
  EXPECT_FALSE(again);
}

// Hundreds of pricing jobs, each RFQ closed by the exchange once its job has ended: nothing of
// them stays in the session (no job, claim, retry or approval, no run in the pool), and nothing
// holds their sinks any more (a job's pricing context and its publication's task both hold one).
TEST_F(JobTest, HundredsOfPricingJobsLeaveNothingBehindOnceTheirRequestsClose) {
  install_policy();
  const struct {
    HandlingMode mode;
    int jobs;
  } cases[] = {
      {HandlingMode::approveQuotes, 200},  // priced and staged for approval
      {HandlingMode::automatic, 20},       // priced and published, within the exchange's live-quote cap
  };
  std::vector<std::weak_ptr<quote_sink::Sink>> sinks;
  for (const auto& c : cases) {
    rewrite([&](store::Saved& s) {
      s.settings.mode = c.mode;
      s.settings.limits.max_live_quotes = 50;
    });
    for (int n = 0; n < c.jobs; ++n) {
      route_new();
      rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = c.mode; });
      refresh_market();
      ASSERT_TRUE(schedule());
      if (const auto sink = running_sink()) sinks.push_back(sink);
      ASSERT_TRUE(job_ended());
      const auto priced = cached_item();
      ASSERT_EQ(priced.status, c.mode == HandlingMode::automatic ? InboxStatus::live : InboxStatus::awaitingQuoteApproval)
          << priced.reason.value_or("");
      ASSERT_TRUE(sim.run(session.close_rfq(sim.runtime, account, types::Flavor::real, rfq_id, "expired")));
    }
  }
  with_state([](const runtime::State& s) {
    EXPECT_TRUE(s.jobs.empty());
    EXPECT_TRUE(s.claimed_slots.empty());
    EXPECT_TRUE(s.retries.empty());
    EXPECT_TRUE(s.approvals.empty());
    return 0;
  });
  EXPECT_EQ(pool->snapshot().active, 0u);
  ASSERT_FALSE(sinks.empty());
  EXPECT_TRUE(lane_b_test::eventually([&] {
    return std::ranges::all_of(sinks, [](const std::weak_ptr<quote_sink::Sink>& sink) { return sink.expired(); });
  })) << "a finished job's sink is still held";
}

TEST_F(JobTest, AStalePriceIsAFailedPricingRetriedInFiveSeconds) {
  install_policy(500);
  set_server(clock->server);
  clock->server += 1'000;  // the price is a second old: fresh enough to read, too old for the policy
  ASSERT_TRUE(start());
  ASSERT_TRUE(job_ended());
  const auto priced = cached_item();
  EXPECT_EQ(priced.status, InboxStatus::received);
  EXPECT_EQ(priced.reason, kFailed);
  const auto waiting = retry();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->until, monotonic.now() + 5s);
  EXPECT_TRUE(saved_as_cached());
}

TEST_F(JobTest, AGateLatchedUnderTheJobWritesNothing) {
  install_policy();
  plan("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", {{"delay_ms", 1500}});
  const auto since = sim.last_mutation();
  ASSERT_TRUE(start());
  const auto file = read_bytes(store_path());
  EXPECT_EQ(cached_item().status, InboxStatus::pricing);
  std::this_thread::sleep_for(300ms);
  with_state([&](runtime::State& s) { return s.retries.insert_or_assign(rfq_id, dispatcher::Retry{}); });
  controller->gate().latch();
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(read_bytes(store_path()), file);
  EXPECT_EQ(cached_item().status, InboxStatus::pricing);
  EXPECT_FALSE(retry());
  EXPECT_TRUE(sim.mutations(since).empty());
}

TEST_F(JobTest, AiPricingTakesAWindowOfExactly600000MsAndNoMore) {
  programs->program = certified_program();
  // A pool ready but full: an admitted job would be refused for capacity.
  ASSERT_TRUE(sim.run(pool->prepare_calculation()));
  ASSERT_TRUE(pool->resume_after_reconciliation(true));
  ASSERT_TRUE(pool->set_capacity(1));
  auto held = pool->try_start(sim.runtime.strand(), agent::detection::CliKind::claude,
                              agent::rfq::JobSpec{"another", std::chrono::steady_clock::now() + 60s, 1});
  ASSERT_TRUE(held);

  const struct {
    std::string name;
    std::int64_t ahead;
    InboxStatus status;
    std::string_view reason;
  } cases[] = {
      {"600,001 ms ahead", 600'001, InboxStatus::received, kFailed},
      {"600,000 ms ahead", 600'000, InboxStatus::declined, kPoolFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route_new(601);
    set_server(item().offer.window_ends_at - c.ahead);
    const auto started = start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(job_ended());
    const auto priced = cached_item();
    EXPECT_EQ(priced.status, c.status);
    EXPECT_EQ(priced.reason, c.reason);
  }
}

TEST_F(JobTest, ADeclineWhileTheJobWaitsOnTheExchangeStopsItBeforeAnythingIsSent) {
  install_policy();
  plan("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", {{"delay_ms", 1500}});
  const auto since = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_running());
  std::this_thread::sleep_for(300ms);
  const auto declined = decline();
  ASSERT_TRUE(declined) << declined.error().message;
  EXPECT_FALSE(job_running());
  EXPECT_TRUE(with_state([](const runtime::State& s) { return s.claimed_slots.empty() && s.retries.empty(); }));
  EXPECT_EQ(pool->snapshot().active, 0u);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(sim.mutations(since).empty());
  const auto left = cached_item();
  EXPECT_EQ(left.status, InboxStatus::declined);
  EXPECT_FALSE(left.quote);
  EXPECT_TRUE(saved_as_cached());
}

TEST_F(JobTest, ADeclineThatCannotBeSavedStillStopsTheJobAndTheItemCanBePricedAgain) {
  install_policy();
  plan("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", {{"delay_ms", 1500}});
  const auto since = sim.last_mutation();
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(300ms);
  std::filesystem::remove(store_path());
  std::filesystem::create_directory(store_path());
  EXPECT_EQ(decline().error().code, ErrorCode::storageUnavailable);
  EXPECT_FALSE(job_running());
  const auto left = cached_item();
  EXPECT_EQ(left.status, InboxStatus::received);
  EXPECT_EQ(left.reason, kFailed);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(sim.mutations(since).empty());
}

TEST_F(JobTest, ADeclineWhileTheQuoteIsOnItsWayIsRefusedAndTheQuoteGoesLive) {
  install_policy();
  plan("POST", quote_route(), {{"delay_ms", 1500}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(quote_sending());
  const auto file = read_bytes(store_path());
  EXPECT_EQ(decline().error(), kUnavailable);
  EXPECT_EQ(read_bytes(store_path()), file);
  EXPECT_TRUE(job_running());
  ASSERT_TRUE(job_ended());
  const auto priced = cached_item();
  EXPECT_EQ(priced.status, InboxStatus::live);
  ASSERT_TRUE(priced.quote);
  EXPECT_EQ(priced.quote->status, "live");
}

TEST_F(JobTest, AClosingWhileTheQuotesAnswerIsDelayedSettlesItsEntryAndTheNextRfqPublishes) {
  install_policy();
  plan("POST", quote_route(), {{"delay_ms", 1500}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(quote_sending());
  const auto closed = sim.run(session.close_rfq(sim.runtime, account, types::Flavor::real, rfq_id, "expired"));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(job_running());
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());

  route_new();
  refresh_market();
  const auto since = sim.last_mutation();
  ASSERT_TRUE(start());
  ASSERT_TRUE(job_ended());
  EXPECT_EQ(cached_item().status, InboxStatus::live) << cached_item().reason.value_or("");
  EXPECT_EQ(sim.mutations(since).size(), 1u);
}

// The quote mutations the exchange received since `since`, by operation.
std::size_t count(const std::vector<nlohmann::json>& sent, std::string_view operation) {
  return static_cast<std::size_t>(
      std::ranges::count_if(sent, [&](const nlohmann::json& m) { return m.at("operation") == operation; }));
}

// A refusal of the exchange that proves the quote did not take effect, as the next answer on `path`.
nlohmann::json closed_refusal() {
  return {{"status", 409}, {"body", {{"code", "conflict"}, {"detail", "Closed."}, {"rule", "request_closed"}}}};
}

TEST_F(JobTest, AFirstQuoteRefusedForAClosedRequestEndsFailedAndTheNextRfqIsQuoted) {
  install_policy();
  plan("POST", quote_route(), closed_refusal());
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
  ASSERT_EQ(journaled().size(), 1u);
  EXPECT_EQ(journaled().at(0).phase, types::OperationPhase::failed);
  EXPECT_FALSE(cached_item().quote);

  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

TEST_F(JobTest, AQuoteUpdateRefusedForAClosedRequestEndsFailedAndTheNextRfqIsQuoted) {
  install_policy();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  const auto quoted = cached_item();
  ASSERT_EQ(quoted.status, InboxStatus::live) << quoted.reason.value_or("");
  ASSERT_TRUE(quoted.quote);

  // Inside the quote's refresh window, where a new quote would last longer: the update races the
  // request's closing and loses.
  set_server(quoted.quote->valid_until - 2'000);
  plan("PUT", quote_route() + "/" + quoted.quote->quote_id, closed_refusal());
  auto since = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  ASSERT_EQ(count(sim.mutations(since), "custom_quote_update"), 0u);  // the refusal applied nothing
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
  const auto entries = journaled();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(1).kind, "custom_quote_update");
  EXPECT_EQ(entries.at(1).phase, types::OperationPhase::failed);

  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

TEST_F(JobTest, AQuoteWhoseAnswerWasLostIsAskedForAgainAndTheLaneQuotesOn) {
  install_policy();
  // The exchange takes the quote and the connection drops before its answer.
  plan("POST", quote_route(), {{"mode", "drop_after_apply"}});
  auto since = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
  EXPECT_EQ(journaled().at(0).phase, types::OperationPhase::confirmed);
  // Asked twice under one update id: the exchange kept one quote and answered the second as the
  // first.
  const auto sent = sim.mutations(since);
  ASSERT_EQ(count(sent, "custom_quote_submit"), 2u);
  EXPECT_EQ(sent.at(0).at("update_id"), sent.at(1).at("update_id"));
  EXPECT_EQ(sent.at(0).at("answer"), sent.at(1).at("answer"));
  EXPECT_EQ(cached_item().status, InboxStatus::live) << cached_item().reason.value_or("");

  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

// An answer of the exchange that proves nothing: it could not take the request now (its rate
// limit, its own failure).
nlohmann::json passing_refusal(int status, int times = 1) {
  nlohmann::json body = {{"code", "internal"}, {"detail", "Try again."}};
  if (status == 429) body = {{"code", "rate_limited"}, {"detail", "Slow down."}, {"rule", "maker_rate_limit"}};
  return {{"status", status}, {"body", body}, {"count", times}};
}

// The update id a mutation's request carried.
std::uint64_t update_id_of(const nlohmann::json& arrival) {
  return nlohmann::json::parse(arrival.at("body").get<std::string>()).at("update_id").get<std::uint64_t>();
}

// The first sending and each resend of a publication (a lost answer or a passing refusal is
// asked for again, four times at most).
constexpr std::size_t kSendings = 5;

TEST_F(JobTest, AQuoteRefusedInPassingIsAskedForAgainUnderItsUpdateIdAndPublished) {
  install_policy();
  const struct {
    std::string name;
    int status;
  } cases[] = {
      {"rate limited", 429},
      {"server failure", 500},
      {"server unavailable", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route_new();
    refresh_market();
    plan("POST", quote_route(), passing_refusal(c.status));
    const auto received = sim.last_request();
    const auto applied = sim.last_mutation();
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(job_ended());

    // It arrived twice under one update id; the exchange applied the second.
    const auto sent = arrivals(received, "POST", quote_route());
    ASSERT_EQ(sent.size(), 2u);
    const auto update_id = update_id_of(sent.at(0));
    EXPECT_EQ(update_id_of(sent.at(1)), update_id);
    const auto taken = mutations_on_rfq(applied);
    ASSERT_EQ(count(taken, "custom_quote_submit"), 1u);
    EXPECT_EQ(taken.at(0).at("update_id"), update_id);
    EXPECT_EQ(taken.at(0).at("status"), 200);
    ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
    const auto entry = journal_entry(update_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, types::OperationPhase::confirmed);

    const auto quoted = cached_item();
    EXPECT_EQ(quoted.status, InboxStatus::live) << quoted.reason.value_or("");
    ASSERT_TRUE(quoted.quote);
    EXPECT_EQ(quoted.quote->status, "live");
    EXPECT_EQ(taken.at(0).at("answer").at("quote_id"), quoted.quote->quote_id);
    EXPECT_TRUE(controller->gate().enabled());
  }
  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

TEST_F(JobTest, AQuoteUpdateWhoseAnswerWasLostIsAskedForAgainAndTheLaneQuotesOn) {
  install_policy();
  types::MakeQuote first;
  ASSERT_NO_FATAL_FAILURE(quote_and_come_due(first));
  // The exchange takes the update and the connection drops before its answer.
  const auto route = quote_route() + "/" + first.quote_id;
  plan("PUT", route, {{"mode", "drop_after_apply"}});
  const auto received = sim.last_request();
  const auto applied = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());

  // Asked twice under one update id: the exchange kept one update and answered the second as the
  // first.
  const auto sent = arrivals(received, "PUT", route);
  ASSERT_EQ(sent.size(), 2u);
  const auto update_id = update_id_of(sent.at(0));
  EXPECT_EQ(update_id_of(sent.at(1)), update_id);
  const auto taken = mutations_on_rfq(applied);
  ASSERT_EQ(count(taken, "custom_quote_update"), 2u);
  EXPECT_EQ(taken.at(0).at("answer"), taken.at(1).at("answer"));
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
  const auto entry = journal_entry(update_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "custom_quote_update");
  EXPECT_EQ(entry->phase, types::OperationPhase::confirmed);

  // The item carries the updated quote.
  const auto updated = cached_item();
  EXPECT_EQ(updated.status, InboxStatus::live) << updated.reason.value_or("");
  ASSERT_TRUE(updated.quote);
  EXPECT_EQ(updated.quote->quote_id, first.quote_id);
  EXPECT_EQ(updated.quote->version, first.version + 1);
  EXPECT_GT(updated.quote->valid_until, first.valid_until);
  EXPECT_TRUE(controller->gate().enabled());

  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

// However the sendings fail, once every resend has proved nothing the lane is not left live and
// silent: the entry stays uncertain, and the next observation step pauses publication, says why
// and settles the entry with the exchange; after the Resume the lane quotes again.
TEST_F(JobTest, AQuoteWhoseEverySendingProvedNothingPausesTheLaneWithItsNotice) {
  install_policy();
  ASSERT_NO_FATAL_FAILURE(observe_while_publishing());
  const struct {
    std::string name;
    bool update;  // the quote's update, else its first sending
    nlohmann::json plan;
  } cases[] = {
      {"rate limited", false, passing_refusal(429, kSendings)},
      {"server unavailable", false, passing_refusal(503, kSendings)},
      {"update whose answers are lost", true, {{"mode", "drop_after_apply"}, {"count", kSendings}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route_new();
    refresh_market();
    std::string route = quote_route();
    if (c.update) {
      types::MakeQuote live;
      ASSERT_NO_FATAL_FAILURE(quote_and_come_due(live));
      route += "/" + live.quote_id;
    }
    plan(c.update ? "PUT" : "POST", route, c.plan);
    const auto received = sim.last_request();
    const auto applied = sim.last_mutation();
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(job_ended());

    const auto method = c.update ? "PUT" : "POST";
    const auto sent = arrivals(received, method, route);
    ASSERT_EQ(sent.size(), kSendings);
    const auto update_id = update_id_of(sent.at(0));
    for (const auto& s : sent) EXPECT_EQ(update_id_of(s), update_id);
    auto entry = journal_entry(update_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, types::OperationPhase::unknown);
    const auto left = cached_item();
    EXPECT_EQ(left.status, InboxStatus::received);
    EXPECT_EQ(left.reason, kFailed);

    const auto stepped = observe();
    ASSERT_TRUE(stepped) << stepped.error().message;
    ASSERT_TRUE(*stepped);
    EXPECT_TRUE((*stepped)->paused);
    EXPECT_FALSE(controller->gate().enabled());
    EXPECT_EQ(notice(), kUncertainSynced);
    EXPECT_EQ((*stepped)->notice, notice());
    // The sync sent it once more under its update id, the exchange's answer settled it, and the
    // account's quotes were withdrawn before publication may resume; the item holds the quote as
    // the exchange has it.
    const auto all = arrivals(received, method, route);
    ASSERT_EQ(all.size(), kSendings + 1);
    EXPECT_EQ(update_id_of(all.back()), update_id);
    entry = journal_entry(update_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->phase, types::OperationPhase::confirmed);
    const auto taken = mutations_on_rfq(applied);
    ASSERT_FALSE(taken.empty());
    const auto& answer = taken.back().at("answer");
    EXPECT_EQ(answer.at("status"), "accepted") << answer.dump();
    const auto synced = cached_item();
    EXPECT_EQ(synced.status, InboxStatus::restored);
    ASSERT_TRUE(synced.quote);
    EXPECT_EQ(synced.quote->quote_id, answer.at("quote_id"));
    EXPECT_EQ(synced.quote->version, answer.at("version"));
    EXPECT_EQ(synced.quote->status, "withdrawn");
    EXPECT_EQ(count(sim.mutations(applied), "custom_quotes_withdraw_all"), 1u);

    ASSERT_NO_FATAL_FAILURE(resume());
  }
  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

// The exchange withdraws the quote (another device, a risk check of its own …) while its update is
// on the way, and refuses the update: the quote is not live.
TEST_F(JobTest, AQuoteUpdateRefusedBecauseTheQuoteIsNoLongerLiveEndsFailedAndTheRfqIsQuotedAfresh) {
  install_policy();
  types::MakeQuote first;
  ASSERT_NO_FATAL_FAILURE(quote_and_come_due(first));
  const auto route = quote_route() + "/" + first.quote_id;
  plan("PUT", route, {{"delay_ms", 1500}});
  const auto received = sim.last_request();
  const auto applied = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(lane_b_test::eventually([&] { return !arrivals(received, "PUT", route).empty(); }));
  auto withdrawn = sim.run(sim.bearer(key)->mutate(
      exchange::custom::gateway::Withdraw{9'001, rfq_id, first.quote_id, first.version}));
  ASSERT_TRUE(withdrawn);
  ASSERT_EQ(withdrawn->status, "accepted");
  ASSERT_TRUE(job_ended());

  // Sent once, refused by the exchange itself, and settled failed at once.
  const auto sent = arrivals(received, "PUT", route);
  ASSERT_EQ(sent.size(), 1u);
  const auto taken = mutations_on_rfq(applied);
  ASSERT_EQ(count(taken, "custom_quote_update"), 1u);
  const auto refusal = std::ranges::find(taken, nlohmann::json("custom_quote_update"),
                                         [](const nlohmann::json& m) { return m.at("operation"); });
  EXPECT_EQ(refusal->at("status"), 409);
  EXPECT_EQ(refusal->at("answer").value("rule", ""), "quote_not_live") << refusal->dump();
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());
  const auto entry = journal_entry(update_id_of(sent.at(0)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phase, types::OperationPhase::failed);

  // The item leaves pricing as a failed one, priced again in five seconds; the refused terms were
  // never recorded as its quote.
  const auto left = cached_item();
  EXPECT_EQ(left.status, InboxStatus::received);
  EXPECT_EQ(left.reason, kFailed);
  ASSERT_TRUE(left.quote);
  EXPECT_EQ(left.quote->quote_id, first.quote_id);
  EXPECT_EQ(left.quote->version, first.version);
  EXPECT_EQ(left.quote->valid_until, first.valid_until);
  EXPECT_TRUE(saved_as_cached());
  const auto waiting = retry();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->until, monotonic.now() + 5s);
  EXPECT_TRUE(controller->gate().enabled());

  // Priced again once its wait is over: a new quote, since the exchange has none live on it.
  monotonic.advance(5s);
  refresh_market();
  const auto again = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(job_ended());
  const auto requoted = mutations_on_rfq(again);
  EXPECT_EQ(count(requoted, "custom_quote_submit"), 1u);
  EXPECT_EQ(count(requoted, "custom_quote_update"), 0u);
  const auto quoted = cached_item();
  EXPECT_EQ(quoted.status, InboxStatus::live) << quoted.reason.value_or("");
  ASSERT_TRUE(quoted.quote);
  EXPECT_NE(quoted.quote->quote_id, first.quote_id);
  EXPECT_EQ(quoted.quote->status, "live");

  ASSERT_NO_FATAL_FAILURE(expect_next_rfq_quoted());
}

// AI pricing by the fake Claude Code (tests/fakes), its calculations run by this machine's Python
// runtime, its quote reaching the exchange through the tool server and the job's sink.
class AiJob : public JobTest {
 protected:
  std::filesystem::path log = dir.path() / "agent-log";

  void SetUp() override {
    JobTest::SetUp();
    if (HasFatalFailure()) return;
    auto discovered = sim.run(agent::rfq::calculation::Runtime::discover());
    if (!discovered) GTEST_SKIP() << "no verified Python runtime here";
    auto engine = std::make_shared<const agent::rfq::calculation::Engine>(std::move(*discovered));
    auto certification = std::make_shared<agent::rfq::Pool::Certification>(
        [](const agent::rfq::calculation::Engine& e) { return e.is_valid(); });
    pool = agent::rfq::Pool::create(
        util::async::Clock::steady(),
        agent::rfq::Pool::Readiness{certification,
                                    [engine]() -> boost::asio::awaitable<agent::rfq::Pool::Certification::Outcome> {
                                      co_return engine;
                                    }});
    ASSERT_TRUE(sim.run(pool->prepare_calculation()));
    ASSERT_TRUE(pool->resume_after_reconciliation(true));
    control = agent::AgentControl::create(pool);
    session.attach_agent(*control);

    std::filesystem::create_directories(log);
    ::setenv("FAKE_AGENT_LOG", log.c_str(), 1);
    ::setenv("FAKE_AGENT_SCENARIO", "rfq_quote", 1);
    auto program = agent::detection::DetectedCli::initial(
        agent::detection::CliKind::claude, std::filesystem::path(VELTRANO_TEST_DIR) / "fakes" / "claude");
    program.version = "2.1.322";
    program.set_status(agent::detection::AuthStatus::signedIn);
    program.found = true;
    programs->program = program;
  }
  void TearDown() override {
    ::unsetenv("FAKE_AGENT_LOG");
    ::unsetenv("FAKE_AGENT_SCENARIO");
    JobTest::TearDown();
  }
};

TEST_F(AiJob, ARfqThePolicyDoesNotCoverIsPricedByTheAgentAndPublished) {
  const auto since = sim.last_mutation();
  ASSERT_TRUE(schedule());
  ASSERT_TRUE(lane_b_test::eventually([&] { return !job_running(); }));
  const auto priced = cached_item();
  EXPECT_EQ(priced.status, InboxStatus::live) << priced.reason.value_or("");
  ASSERT_TRUE(priced.quote);
  const auto sent = sim.mutations(since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("operation"), "custom_quote_submit") << sent[0].dump();
  EXPECT_EQ(pool->snapshot().active, 0u);
  EXPECT_TRUE(saved_as_cached());
}

TEST_F(AiJob, AClosingWhileTheAgentsQuoteIsAnsweredLateSettlesItsEntry) {
  plan("POST", quote_route(), {{"delay_ms", 3000}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(quote_sending());
  const auto closed = sim.run(session.close_rfq(sim.runtime, account, types::Flavor::real, rfq_id, "expired"));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(job_running());
  EXPECT_TRUE(lane_b_test::eventually([&] { return pool->snapshot().active == 0; }));
  ASSERT_NO_FATAL_FAILURE(expect_journal_settled());

  route_new();
  const auto since = sim.last_mutation();
  ASSERT_TRUE(start());
  ASSERT_TRUE(lane_b_test::eventually([&] { return !job_running(); }));
  EXPECT_EQ(cached_item().status, InboxStatus::live) << cached_item().reason.value_or("");
  EXPECT_EQ(sim.mutations(since).size(), 1u);
}

class CalculationCheck : public Jobs {
 protected:
  std::uint64_t wakes() { return session.shared().epoch_channel.version(); }
};

TEST_F(CalculationCheck, WithoutAProgramNothingIsCheckedAndNobodyWoken) {
  const auto before = wakes();
  session.prepare_ai_if_relevant(sim.runtime, control);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wakes(), before);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(pool->calculation_check_status(), "notChecked");
}

TEST_F(CalculationCheck, WithAProgramTheCheckEndsInOneWakeWhateverItsResult) {
  programs->program = certified_program();
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failed certification" : "a certified engine");
    if (fails) {
      pool = agent::rfq::Pool::create(util::async::Clock::steady(),
                                      agent::rfq::Pool::Readiness{
                                          std::make_shared<agent::rfq::Pool::Certification>(
                                              [](const agent::rfq::calculation::Engine& e) { return e.is_valid(); }),
                                          [this] { return check(); }});
      control = agent::AgentControl::create(pool);
      check_failure = agent::rfq::calculation::Error::SelfCheckFailed;
    }
    const auto epoch = session.epoch();
    const auto before = wakes();
    const int checked = checks;
    session.prepare_ai_if_relevant(sim.runtime, control);
    ASSERT_TRUE(lane_b_test::eventually([&] { return wakes() == before + 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakes(), before + 1);
    EXPECT_EQ(*session.shared().epoch_channel.borrow(), epoch);
    EXPECT_EQ(session.epoch(), epoch);
    EXPECT_EQ(checks, checked + 1);
    EXPECT_EQ(pool->calculation_check_status(), fails ? "unavailable" : "ready");
  }
}

}  // namespace job_test
}  // namespace lane_b::make::pipeline_test
