// The quote sink of a pricing job against the simulated exchange: the widening of a short
// validity, the scope and approval checks, the one claim, publication and its record, staging
// for approval, and a publication that outlives the submission that started it. A scripted
// transport stands in where the exchange's view must be one the simulator cannot give.

#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "lane_b/make/quote_sink/sink.hpp"
#include "lane_b/make/pipeline_fixture.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make::pipeline_test {
namespace {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using agent::rfq::limits::Usd;
using orchestration::Code;
using orchestration::QuoteTerms;
using quote_sink::Sink;
using Reply = std::expected<nlohmann::json, orchestration::Error>;

// The largest signed 64-bit time. The last widening row uses it to place now plus twenty seconds
// beyond what the type can hold.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rows fix one rule: the result is the later of the asked validity and now plus 20,000 ms, cut
// at the window's end. With 5,000 ms asked and a window of 8,000 ms the floor would be 20,000, so
// the window wins and the answer is now plus 8,000. In the last row the floor itself would
// overflow, since now is kMax - 100, and the result must settle on the window's end instead of
// wrapping to a negative time.
TEST(Widening, AShortValidityReachesTwentySecondsOrTheWindowsEnd) {
  const std::int64_t now = 1'000'000;
  const struct {
    std::string name;
    std::int64_t valid_until, now, window_end, widened;
  } cases[] = {
      {"five seconds, a long window", now + 5'000, now, now + 60'000, now + 20'000},
      {"five seconds, a window of eight", now + 5'000, now, now + 8'000, now + 8'000},
      {"twenty-five seconds kept", now + 25'000, now, now + 60'000, now + 25'000},
      {"exactly twenty seconds", now + 20'000, now, now + 60'000, now + 20'000},
      {"a floor past the largest time", kMax - 10, kMax - 100, kMax, kMax},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since every row fails at the same expectation
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_sink::widened(c.valid_until, c.now, c.window_end), c.widened);
  }
}

// The base read and terms match, and each row alters one side or both before asking again, so a
// row that expects false shows that its own change is enough to break the match.
TEST(Unchanged, TheExchangeCarriesTheTermsOnlyAsAFreshExactLiveQuote) {
  const std::int64_t now = 1'000'000;
  const custom::Band band{"BTCUSDT", "60000", "50"};
  // The terms run to now plus 30,000 while the quote built below runs to now plus 10,000. Even the
  // untouched row therefore shows that the two validities need not agree; the quote's own must
  // merely lie after now.
  const QuoteTerms terms{{}, Usd::parse("3.25").value(), now + 30'000};
  // Builds a new read for each row, so one row's change cannot leak into the next.
  const auto base = [&] {
    custom::maker::Rfq read;
    // Placed exactly on the age limit: 5,000 ms still counts as fresh, and the second row takes
    // one more millisecond off to reach 5,001 and be refused.
    read.as_of = now - 5'000;
    custom::maker::Quote quote;
    quote.quote_id = "q-1";
    quote.version = 2;
    quote.premium_usd = Usd::parse("3.25").value();
    quote.valid_until = now + 10'000;
    quote.status = custom::QuoteStatus::live;
    read.entry.quote = quote;
    return read;
  };
  const struct {
    std::string name;
    // Receives both sides by reference, because some rows alter the read, some the terms and some
    // both.
    std::function<void(custom::maker::Rfq&, QuoteTerms&)> change;
    bool unchanged;
  } cases[] = {
      {"read 5,000 ms ago", [](auto&, auto&) {}, true},
      {"read 5,001 ms ago", [](auto& r, auto&) { r.as_of -= 1; }, false},
      {"read after now", [&](auto& r, auto&) { r.as_of = now + 1; }, false},
      {"no bands on either side, the list left out", [](auto& r, auto&) { r.entry.quote->bands.reset(); }, true},
      {"no bands on either side, the list empty",
       [](auto& r, auto&) { r.entry.quote->bands = std::vector<custom::Band>{}; }, true},
      {"the terms carry a band", [&](auto&, auto& t) { t.bands = {band}; }, false},
      {"the same band on both",
       [&](auto& r, auto& t) {
         // The same band goes on both sides. With a band in the terms alone, as in the row before,
         // the match fails.
         t.bands = {band};
         r.entry.quote->bands = std::vector<custom::Band>{band};
       },
       true},
      {"a band written otherwise",
       [&](auto& r, auto& t) {
         t.bands = {band};
         // 60000.0 and 60000 are the same number but different text, and the expected mismatch
         // shows that a strike is compared as written, not by value.
         r.entry.quote->bands = std::vector<custom::Band>{{"BTCUSDT", "60000.0", "50"}};
       },
       false},
      {"one micro-dollar more", [](auto&, auto& t) { t.premium = Usd::from_micros(t.premium.micros() + 1); }, false},
      {"valid until now", [&](auto& r, auto&) { r.entry.quote->valid_until = now; }, false},
      {"withdrawn", [](auto& r, auto&) { r.entry.quote->status = custom::QuoteStatus::withdrawn; }, false},
      {"no quote", [](auto& r, auto&) { r.entry.quote.reset(); }, false},
      {"another validity of the terms", [](auto&, auto& t) { t.valid_until += 50'000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = base();
    // A copy, as the change may edit the terms and the shared original must stay intact for later
    // rows.
    auto changed = terms;
    c.change(read, changed);
    EXPECT_EQ(quote_sink::unchanged(read, changed, now), c.unchanged);
  }
}

// A transport whose view of the RFQ is set by the test; it sends nothing.
class ScriptedTransport final : public transport::Transport {
 public:
  ScriptedTransport(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}
  // Handed out by copy at each read, whatever RFQ is asked for, so a test can edit it between
  // submissions and the next read sees the edit.
  custom::maker::Rfq view;
  // Mutable because the interface declares `mutate` const. A test compares it with zero to show
  // that no command was attempted.
  mutable int mutations = 0;

  const std::string& account() const override { return account_; }
  const std::string& key_id() const override { return key_; }
  bool current() const override { return true; }
  asio::awaitable<transport::Result<custom::gateway::settings::MakerSettings>> maker_settings() const override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<transport::Result<custom::gateway::settings::MakerSettingsAck>> update_maker_settings(
      custom::gateway::settings::MakerSettingsUpdate) const override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<transport::Result<custom::maker::QuotesPage>> quotes(std::optional<std::string>) const override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<transport::Result<custom::maker::FreshRisk>> risk() const override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<transport::Result<custom::maker::Rfq>> rfq(std::string) const override { co_return view; }
  asio::awaitable<transport::Result<custom::maker::SubscriptionsPage>> subscriptions(
      std::optional<std::string>) const override {
    co_return std::unexpected(refused());
  }
  // The command is counted before it is refused, so an attempt shows in `mutations` even though
  // its caller gets an error.
  asio::awaitable<transport::Result<custom::Ack>> mutate(custom::gateway::Command) const override {
    ++mutations;
    co_return std::unexpected(refused());
  }
  asio::awaitable<transport::Result<custom::maker::WithdrawAllAck>> withdraw_all(std::uint64_t) const override {
    co_return std::unexpected(refused());
  }

 private:
  // The one error behind each operation this transport does not script. A caller sees it as an
  // unavailable exchange.
  static transport::MakerError refused() { return transport::MakerError::of(transport::MakerError::Kind::unavailable); }
  std::string account_;
  std::string key_;
};

// The simulator's transport, its acknowledgments passed on without their `version`.
class VersionlessAcks final : public transport::Transport {
 public:
  // Shares ownership of the wrapped transport, so it lives as long as this wrapper does.
  explicit VersionlessAcks(std::shared_ptr<transport::Transport> inner) : inner_(std::move(inner)) {}

  const std::string& account() const override { return inner_->account(); }
  const std::string& key_id() const override { return inner_->key_id(); }
  bool current() const override { return inner_->current(); }
  asio::awaitable<transport::Result<custom::gateway::settings::MakerSettings>> maker_settings() const override {
    co_return co_await inner_->maker_settings();
  }
  asio::awaitable<transport::Result<custom::gateway::settings::MakerSettingsAck>> update_maker_settings(
      custom::gateway::settings::MakerSettingsUpdate update) const override {
    co_return co_await inner_->update_maker_settings(std::move(update));
  }
  asio::awaitable<transport::Result<custom::maker::QuotesPage>> quotes(std::optional<std::string> cursor) const override {
    co_return co_await inner_->quotes(std::move(cursor));
  }
  asio::awaitable<transport::Result<custom::maker::FreshRisk>> risk() const override {
    co_return co_await inner_->risk();
  }
  asio::awaitable<transport::Result<custom::maker::Rfq>> rfq(std::string id) const override {
    co_return co_await inner_->rfq(std::move(id));
  }
  asio::awaitable<transport::Result<custom::maker::SubscriptionsPage>> subscriptions(
      std::optional<std::string> cursor) const override {
    co_return co_await inner_->subscriptions(std::move(cursor));
  }
  asio::awaitable<transport::Result<custom::Ack>> mutate(custom::gateway::Command command) const override {
    // The command really reaches the wrapped transport, so the simulator acts on it and counts it.
    // Only the answer is altered on the way back.
    auto ack = co_await inner_->mutate(std::move(command));
    // An error has no acknowledgment to strip and passes through unchanged.
    if (ack) ack->version.reset();
    co_return ack;
  }
  asio::awaitable<transport::Result<custom::maker::WithdrawAllAck>> withdraw_all(std::uint64_t id) const override {
    co_return co_await inner_->withdraw_all(id);
  }

 private:
  std::shared_ptr<transport::Transport> inner_;
};

// Runs one submission as a task of its own, its answer kept in `out`.
asio::awaitable<void> submit_into(std::shared_ptr<Sink> sink, std::shared_ptr<orchestration::Pricing> pricing,
                                  QuoteTerms terms, std::shared_ptr<std::optional<Reply>> out) {
  // `out` is written only when the submission returns. If the task is cancelled during this wait
  // it stays empty, which is how a test tells a dropped submission from an answered one. The
  // shared pointers are taken by value so that the task itself keeps the sink, the pricing passed
  // by reference and the answer's slot alive.
  auto reply = co_await sink->submit(*pricing, std::move(terms));
  *out = std::move(reply);
}

// Adds to the pipeline fixture the steps the sink tests share: pricing the item and building a
// sink over it, making terms relative to the server clock, submitting, scripting the simulator's
// next answer and reading the journal.
class QuoteSink : public Pipeline {
 protected:
  struct Job {
    std::shared_ptr<Sink> sink;
    std::shared_ptr<orchestration::Pricing> pricing;  // the job's copy, holding its sink
  };

  // A job's sink over a fresh pricing context of the item, as the job start builds it.
  Job job(std::optional<orchestration::RequestApproval> approval = std::nullopt, bool refresh = false,
          std::shared_ptr<transport::Transport> transport = nullptr) {
    // Each call prices the item again, so two jobs have separate contexts and separate sinks. A
    // test that needs a second submission after a claim builds another job.
    auto priced = price();
    EXPECT_TRUE(priced) << priced.error().message;
    quote_sink::Drafts drafts(session, account, types::Flavor::real);
    drafts.refresh = refresh;
    // The handling mode comes from the pricing result and is handed over here, so a test sets the
    // mode before it calls this. A null transport means the one the pricing came with.
    auto sink = std::make_shared<Sink>(sim.runtime, priced->pricing->scope, drafts, std::move(approval),
                                       priced->controller, transport ? transport : priced->transport, priced->mode);
    // The sink is attached to a copy, leaving the priced context as it was. The sink itself is
    // given the scope and not this copy.
    auto pricing = std::make_shared<orchestration::Pricing>(*priced->pricing);
    pricing->quote_sink = sink;
    return {sink, pricing};
  }
  // The validity is an offset from the server clock at the moment of the call. The default of
  // 30,000 ms lies above the twenty-second floor, so it is not lengthened, while 5,000 is and 0
  // has already run out.
  QuoteTerms terms(std::int64_t valid_for = 30'000, const std::string& premium = "3.25") {
    return QuoteTerms{{}, Usd::parse(premium).value(), clock->server.load() + valid_for};
  }
  // Waits for the whole submission before returning, so the caller's job outlives the reference to
  // its pricing. Tests that must act while a submission is under way spawn `submit_into` instead.
  Reply submit(const Job& j, QuoteTerms t) { return sim.run(j.sink->submit(*j.pricing, std::move(t))); }
  void set_mode(types::HandlingMode mode) {
    rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).mode = mode; });
  }
  std::string quote_route() { return "/v1/custom-rfqs/" + rfq_id + "/quotes"; }
  // Adds the method and path to the behaviour asked for and posts it to the simulator. With a
  // delay of 1500 on the quote route, for example, the message carries `delay_ms`, POST and that
  // route.
  void plan(const std::string& method, const std::string& path, nlohmann::json plan) {
    plan["method"] = method;
    plan["path"] = path;
    sim.control("/route/next", plan);
  }
  // The file holds the bound store as it is cached.
  void expect_saved() { EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound())); }
  // The returned reference is read after the coroutine that took the lock has ended, so call this
  // once no publication is running. The tests here first wait for the task or the sink to finish.
  const journal::Journal& journal() {
    // The controller is passed as an argument and not captured: a coroutine's parameters are kept
    // in its frame, while a lambda's captures stay in the lambda object.
    return *sim.run([](controller::Controller& c) -> asio::awaitable<const journal::Journal*> {
      auto locked = co_await c.lock_journal();
      co_return &locked.journal;
    }(*controller));
  }
};

TEST_F(QuoteSink, AnAutomaticQuoteIsPublishedWidenedAndRecordedAsTheItemsLiveQuote) {
  const auto j = job();
  // Read before the submission. The exact comparisons below count on this clock standing still
  // until the quote is recorded.
  const std::int64_t now = clock->server;
  // A mark in the simulator's log, so that the later count covers this submission's commands and
  // not those of the setup.
  const auto since = sim.last_mutation();
  const auto reply = submit(j, terms(5'000));
  ASSERT_TRUE(reply) << orchestration::to_text(reply.error());
  EXPECT_EQ(reply->at("acknowledged"), true);
  EXPECT_EQ(reply->at("filled"), false);
  EXPECT_FALSE(reply->contains("unchanged"));
  ASSERT_EQ(sim.mutations(since).size(), 1u);
  EXPECT_TRUE(j.sink->completed());

  const auto& recorded = item();
  EXPECT_EQ(recorded.status, types::InboxStatus::live);
  ASSERT_TRUE(recorded.quote);
  EXPECT_EQ(recorded.quote->quote_id, reply->at("quote_id").get<std::string>());
  EXPECT_EQ(recorded.quote->version, reply->at("version").get<std::uint64_t>());
  // The terms asked for 5,000 ms; the recorded validity is the widened one, now plus 20,000.
  EXPECT_EQ(recorded.quote->valid_until, now + 20'000);
  EXPECT_EQ(recorded.quote->published_at, now);
  EXPECT_EQ(recorded.quote->status, "live");
  EXPECT_FALSE(recorded.quote->accepted_pending);
  expect_saved();

  // The sink takes no second quote.
  EXPECT_EQ(submit(j, terms()).error(), Code::already_active);
  // The refused second quote does not undo the completion of the first.
  EXPECT_TRUE(j.sink->completed());
}

TEST_F(QuoteSink, TheSameTermsOnTheExchangeAreRecordedWithoutSendingAnything) {
  ASSERT_TRUE(submit(job(), terms()));
  // A copy, since the second submission may write the item again.
  const auto first = *item().quote;
  // The server clock a second ahead of the simulator's, so that its read is not from the future.
  refresh_market();
  clock->server += 1'000;
  const auto since = sim.last_mutation();
  // A new job is needed because the first sink has spent its claim. It asks for 40,000 ms, but the
  // reply must carry the validity of the quote already on the exchange, as a differing validity
  // alone is no reason to send.
  const auto reply = submit(job(), terms(40'000));
  ASSERT_TRUE(reply) << orchestration::to_text(reply.error());
  EXPECT_EQ(reply->at("unchanged"), true);
  EXPECT_EQ(reply->at("quote_id").get<std::string>(), first.quote_id);
  EXPECT_EQ(reply->at("valid_until").get<std::int64_t>(), first.valid_until);
  EXPECT_TRUE(sim.mutations(since).empty());
  EXPECT_EQ(item().quote->quote_id, first.quote_id);
}

TEST_F(QuoteSink, ARefusalBeforeTheClaimLeavesTheSinkOpen) {
  const auto j = job();
  // A validity equal to the current time is refused as expired and is not widened to twenty
  // seconds. The claim has not been taken yet, so the same sink accepts the good terms two lines
  // on.
  EXPECT_EQ(submit(j, terms(0)).error(), Code::expired);
  EXPECT_FALSE(j.sink->completed());
  EXPECT_TRUE(submit(j, terms()));
}

TEST_F(QuoteSink, AScopeDifferingOnlyInTheConfigurationRevisionIsRefused) {
  const auto j = job();
  const auto& scope = j.pricing->scope;
  // The offer, revision and request token are the job's own and the configuration revision is one
  // higher, so nothing else can explain the refusal.
  auto other = orchestration::Scope::create(j.pricing->offer, scope.revision(), scope.configuration_revision() + 1,
                                            scope.request_token())
                   .value();
  // Automatic mode with no approval keeps the approval check from being the cause of the error.
  auto sink = std::make_shared<Sink>(sim.runtime, other, quote_sink::Drafts(session, account, types::Flavor::real),
                                     std::nullopt, controller, session.pricing_transport(),
                                     types::HandlingMode::automatic);
  EXPECT_EQ(sim.run(sink->submit(*j.pricing, terms())).error(), Code::invalid_scope);
}

TEST_F(QuoteSink, ARequestApprovalMatchesAcrossPricingNumbersButNotAnotherToken) {
  set_mode(types::HandlingMode::approveRequests);
  // Taken from a pricing of its own. The jobs submitted below are priced later, which is what
  // makes the approval cross pricing numbers.
  const auto earlier = job().pricing->scope;
  // The same revisions as the earlier scope with a different token, so the token alone must make
  // the approval fail to match.
  const auto other_token = orchestration::Scope::create(item().offer, earlier.revision(),
                                                        earlier.configuration_revision(), std::string(64, 'b'))
                               .value();
  EXPECT_EQ(submit(job(orchestration::RequestApproval::approve(other_token)), terms()).error(),
            Code::awaiting_request_approval);
  // With no approval at all the answer is the same as with an approval for another token.
  EXPECT_EQ(submit(job(), terms()).error(), Code::awaiting_request_approval);
  const auto reply = submit(job(orchestration::RequestApproval::approve(earlier)), terms());
  ASSERT_TRUE(reply) << orchestration::to_text(reply.error());
  EXPECT_EQ(item().status, types::InboxStatus::live);
}

TEST_F(QuoteSink, EightConcurrentSubmissionsMakeOneClaim) {
  const auto j = job();
  const auto since = sim.last_mutation();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    // Each thread drives the same sink and captures the job by reference. That holds because the
    // futures are declared after the job and are destroyed first, and a future from `std::async`
    // waits for its thread when destroyed.
    replies.push_back(std::async(std::launch::async, [&] { return submit(j, terms()); }));
  }
  int published = 0, refused = 0;
  for (auto& r : replies) {
    // Which thread wins is not fixed, so the outcomes are counted and not matched to their order.
    const auto reply = r.get();
    if (reply) {
      ++published;
    } else {
      EXPECT_EQ(reply.error(), Code::already_active);
      ++refused;
    }
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(refused, 7);
  // One success among the replies would not rule out a second command whose answer was lost; the
  // simulator's own count does.
  EXPECT_EQ(sim.mutations(since).size(), 1u);
}

TEST_F(QuoteSink, AFailureAfterTheClaimClosesTheSink) {
  set_mode(types::HandlingMode::approveQuotes);
  const auto j = job();
  // The item is declined after the job was priced, so the submission gets as far as its claim and
  // then fails to stage.
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).status = types::InboxStatus::declined; });
  const std::string bytes = read_bytes(store_path());
  EXPECT_EQ(submit(j, terms()).error(), Code::unavailable);
  EXPECT_FALSE(j.sink->completed());
  // The failed staging must leave the file byte for byte as it was.
  EXPECT_EQ(read_bytes(store_path()), bytes);
  rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).status = types::InboxStatus::received; });
  // The item could be staged again by now, but the claim was spent by the failure, so the sink
  // answers as if a quote were active. This is the counterpart of a refusal before the claim,
  // after which the same sink still publishes.
  EXPECT_EQ(submit(j, terms()).error(), Code::already_active);
  EXPECT_FALSE(j.sink->completed());
}

TEST_F(QuoteSink, TheExchangesViewDecidesBetweenRecordingAndRefusing) {
  auto scripted = std::make_shared<ScriptedTransport>(account, *key.key_id);
  // Starts from the simulator's real answer so that the offer agrees with the priced item; the
  // test then changes one thing at a time.
  scripted->view = sim.run(sim.bearer(key)->rfq(rfq_id)).value();
  custom::maker::Quote quote;
  quote.rfq_id = rfq_id;
  quote.quote_id = "q-9";
  quote.version = 4;
  quote.premium_usd = Usd::parse("3.25").value();
  // Differs from the 30,000 ms in the submitted terms. The premium is equal, so the quote still
  // counts as the same terms.
  quote.valid_until = clock->server + 50'000;
  quote.status = custom::QuoteStatus::live;
  quote.updated_at = clock->server - 10;
  scripted->view.entry.quote = quote;
  scripted->view.as_of = clock->server;

  // The quote matches the terms, yet a filled request is refused, so the request's status decides
  // before the match does.
  scripted->view.entry.status = custom::RequestStatus::filled;
  EXPECT_EQ(submit(job(std::nullopt, false, scripted), terms()).error(), Code::invalid_scope);

  // An accepted request with a matching quote is recorded and flagged as pending acceptance
  // instead of being refused.
  scripted->view.entry.status = custom::RequestStatus::accepted;
  const auto reply = submit(job(std::nullopt, false, scripted), terms());
  ASSERT_TRUE(reply) << orchestration::to_text(reply.error());
  EXPECT_EQ(reply->at("unchanged"), true);
  ASSERT_TRUE(item().quote);
  EXPECT_TRUE(item().quote->accepted_pending);
  EXPECT_EQ(item().quote->quote_id, "q-9");
  // The time comes from the exchange's quote, ten milliseconds before the current time, and not
  // from the moment of recording.
  EXPECT_EQ(item().quote->published_at, quote.updated_at);

  // Turns the side around while the status stays accepted, so the refusal now comes from the offer
  // no longer being the one that was priced.
  scripted->view.entry.offer.side =
      scripted->view.entry.offer.side == custom::Side::buy ? custom::Side::sell : custom::Side::buy;
  EXPECT_EQ(submit(job(std::nullopt, false, scripted), terms()).error(), Code::invalid_scope);
  // Covers all three submissions: neither the refusals nor the recorded match tried to send
  // anything.
  EXPECT_EQ(scripted->mutations, 0);
}

TEST_F(QuoteSink, AnAcceptedAcknowledgmentWithoutVersionRecordsNothing) {
  const auto since = sim.last_mutation();
  const auto j = job(std::nullopt, false, std::make_shared<VersionlessAcks>(session.pricing_transport()));
  const std::string bytes = read_bytes(store_path());
  EXPECT_EQ(submit(j, terms()).error(), Code::unavailable);
  // The quote did go out. Without a version in the answer it cannot be recorded, so the submission
  // fails after sending, and the item, the file and the sink's completion must show no trace of
  // it.
  EXPECT_EQ(sim.mutations(since).size(), 1u);
  EXPECT_FALSE(item().quote);
  EXPECT_EQ(read_bytes(store_path()), bytes);
  EXPECT_FALSE(j.sink->completed());
}

TEST_F(QuoteSink, AConfigurationChangeBeforeTheRecordLeavesTheQuoteLiveUnrecordedAndConfirmed) {
  const auto j = job();
  // Holds the answer back for 1,500 ms, long enough for the test to change the configuration while
  // the quote is in flight.
  plan("POST", quote_route(), {{"delay_ms", 1500}});
  auto out = std::make_shared<std::optional<Reply>>();
  auto task = sim.runtime.spawn(submit_into(j.sink, j.pricing, terms(), out));
  // Waits until the sink reports that it is sending. An earlier change would hit the checks before
  // publication and not the recording after it.
  ASSERT_TRUE(lane_b_test::eventually([&] { return j.sink->sending(); }));
  {
    // The bound store is shared with the running task, so the edit is made under its lock. The
    // guard ends with this block, before the wait below; held longer, it could keep the task from
    // finishing.
    auto guard = sim.run(session.shared().bound_lock.lock());
    bound().configuration_revision = kConfiguration + 1;
  }
  // The answer is read once the task has ended, which orders its write before the read.
  ASSERT_TRUE(lane_b_test::eventually([&] { return task.finished(); }));
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error(), Code::unavailable);
  EXPECT_FALSE(item().quote);
  // The exchange did accept the quote, so the journal entry is settled even though the item could
  // not take the record. Nothing is left uncertain for later work.
  EXPECT_EQ(journal().mutations().back().phase, types::OperationPhase::confirmed);
  // Asks the exchange itself, because the item no longer tells whether a quote is live.
  const auto view = sim.run(sim.bearer(key)->rfq(rfq_id)).value();
  ASSERT_TRUE(view.entry.quote);
  EXPECT_EQ(view.entry.quote->status, custom::QuoteStatus::live);
}

TEST_F(QuoteSink, ASubmissionDroppedWhileItsQuoteIsSentLeavesThePublicationRunning) {
  const auto j = job();
  plan("POST", quote_route(), {{"delay_ms", 1500}});
  auto out = std::make_shared<std::optional<Reply>>();
  auto task = sim.runtime.spawn(submit_into(j.sink, j.pricing, terms(), out));
  ASSERT_TRUE(lane_b_test::eventually([&] { return j.sink->sending(); }));
  // Ends the submission's task while the sink is still sending. The publication runs apart from it
  // and must go on to the record.
  task.cancel();
  ASSERT_TRUE(lane_b_test::eventually([&] { return task.finished(); }));
  // The cancelled submission never delivered an answer, so the outcome has to be read from the
  // sink, the journal and the item.
  EXPECT_FALSE(out->has_value());
  // The task records the quote (completed) a moment before it ends (no longer sending).
  ASSERT_TRUE(lane_b_test::eventually([&] { return j.sink->completed() && !j.sink->sending(); }));
  EXPECT_EQ(journal().mutations().back().phase, types::OperationPhase::confirmed);
  {
    // The submission's task no longer orders the store's writes before this read, so the item is
    // read under the lock.
    auto guard = sim.run(session.shared().bound_lock.lock());
    ASSERT_TRUE(item().quote);
    EXPECT_EQ(item().status, types::InboxStatus::live);
  }

  // Nothing is left uncertain: the next RFQ publishes.
  rfq_id = sim.offer();
  // The new RFQ needs an inbox entry of its own before it can be priced. `rfq_id` already names
  // it, so the helpers built on that field now act on the new item.
  rewrite([&](store::Saved& s) { s.inbox.emplace(rfq_id, routed(rfq_id)); });
  refresh_market();
  const auto next = submit(job(), terms());
  ASSERT_TRUE(next) << orchestration::to_text(next.error());
  EXPECT_EQ(item().status, types::InboxStatus::live);
}

TEST_F(QuoteSink, ASubmissionDroppedWhileTheRfqIsReadSendsNothing) {
  const auto j = job();
  const auto since = sim.last_mutation();
  // Slows the read of the RFQ that comes before publication, so that the cancellation falls before
  // anything is sent.
  plan("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", {{"delay_ms", 1000}});
  auto out = std::make_shared<std::optional<Reply>>();
  const auto requests = sim.last_request();
  auto task = sim.runtime.spawn(submit_into(j.sink, j.pricing, terms(), out));
  ASSERT_TRUE(lane_b_test::eventually([&] {
    // Looks through the requests since the mark for the maker read. Once the simulator has seen
    // it, the submission is known to be waiting for that answer.
    for (const auto& r : sim.requests(requests)) {
      if (r.value("path", "").find("/maker") != std::string::npos) return true;
    }
    return false;
  }));
  task.cancel();
  ASSERT_TRUE(lane_b_test::eventually([&] { return task.finished(); }));
  // Longer than the 1,000 ms delay, so the held answer has had time to arrive. A submission that
  // wrongly carried on would have sent its quote by the time of the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(sim.mutations(since).empty());
  EXPECT_FALSE(j.sink->completed());
  EXPECT_FALSE(item().quote);
}

TEST_F(QuoteSink, AnApproveQuotesQuoteIsStagedWithItsRiskReviewAndNothingIsSent) {
  set_mode(types::HandlingMode::approveQuotes);
  const auto since = sim.last_mutation();
  const auto j = job();
  const auto reply = submit(j, terms(5'000));
  ASSERT_TRUE(reply) << orchestration::to_text(reply.error());
  // Compares the whole object, so an added or missing field in the staged reply fails too.
  EXPECT_EQ(*reply, (nlohmann::json{{"staged", true}, {"published", false}, {"requires_quote_approval", true}}));
  EXPECT_TRUE(sim.mutations(since).empty());
  EXPECT_TRUE(j.sink->completed());

  const auto staged = item();
  EXPECT_EQ(staged.status, types::InboxStatus::awaitingQuoteApproval);
  ASSERT_TRUE(staged.draft_quote);
  EXPECT_EQ(staged.draft_quote->revision, j.pricing->scope.revision());
  // Staging widens as publication does: 5,000 ms asked, 20,000 kept. The hash below is taken over
  // the widened validity, so the approver's draft and its hash speak of the same terms.
  EXPECT_EQ(staged.draft_quote->valid_until, clock->server + 20'000);
  EXPECT_EQ(staged.draft_quote->terms_hash,
            types::QuoteDraft::hash_terms({}, Usd::parse("3.25").value(), clock->server + 20'000));
  ASSERT_TRUE(staged.quote_review);
  EXPECT_EQ(staged.quote_review->token.size(), 32u);
  // The review carries its own copy of the draft, which is what lets a later refresh replace the
  // draft while the review still shows the earlier one.
  EXPECT_EQ(staged.quote_review->draft, *staged.draft_quote);
  EXPECT_EQ(staged.quote_review->request_token, kToken);
  EXPECT_EQ(staged.quote_review->configuration_revision, kConfiguration);
  ASSERT_TRUE(staged.quote_review->risk);
  EXPECT_EQ(staged.quote_review->risk->reservation_usd.micros() > 0, true);
  expect_saved();

  // A live item is staged again; its quote on the exchange stays as it was.
  types::MakeQuote live;
  live.quote_id = "q-1";
  live.version = 1;
  live.status = "live";
  // The live state is written by hand, as nothing has been published in this test. It gives the
  // next staging an existing quote that it must leave alone.
  rewrite([&](store::Saved& s) {
    s.inbox.at(rfq_id).status = types::InboxStatus::live;
    s.inbox.at(rfq_id).quote = live;
  });
  refresh_market();
  ASSERT_TRUE(submit(job(), terms(30'000, "3.20")));
  EXPECT_EQ(item().status, types::InboxStatus::awaitingQuoteApproval);
  EXPECT_EQ(item().quote, live);
  // A copy taken before the refresh, to compare the review against afterwards.
  const auto restaged = item();

  // A refresh stages the new draft and keeps the review of the earlier one.
  refresh_market();
  // The premium moves from 3.20 to 3.30 so that the new draft is sure to differ from the one under
  // review.
  const auto refreshed = submit(job(std::nullopt, true), terms(30'000, "3.30"));
  ASSERT_TRUE(refreshed) << orchestration::to_text(refreshed.error());
  EXPECT_EQ(item().quote_review, restaged.quote_review);
  ASSERT_TRUE(item().draft_quote);
  EXPECT_NE(*item().draft_quote, restaged.quote_review->draft);
}

TEST_F(QuoteSink, TheReviewTakesAValidityAtTheWindowsEndButNotOneMillisecondLater) {
  const auto j = job();
  // The last validity the review takes: the end itself passes and one millisecond more is invalid
  // input.
  const std::int64_t end = j.pricing->offer.window_ends_at;
  for (const std::int64_t valid_until : {end, end + 1}) {
    SCOPED_TRACE(valid_until - end);
    // Makes the draft directly and gives it to the controller without a submission, so that a
    // validity past the window can be put to the review at all.
    const auto draft = quote_sink::draft_of(j.pricing->scope, QuoteTerms{{}, Usd::parse("3.25").value(), valid_until});
    const auto review = sim.run(controller->review(*session.pricing_transport(), *j.pricing, draft));
    if (valid_until == end) {
      EXPECT_TRUE(review) << review.error().message;
    } else {
      ASSERT_FALSE(review);
      EXPECT_EQ(review.error(), types::invalid_input());
    }
  }
}

TEST_F(QuoteSink, AnUncertainJournalEntryRefusesEveryReviewAndStaging) {
  set_mode(types::HandlingMode::approveQuotes);
  // An answer that came but cannot be used leaves the quote's entry uncertain.
  plan("POST", quote_route(), {{"mode", "wrong_echo"}});
  // Automatic mode makes the next submission really send its quote and so meet the planned answer;
  // in the approval mode it would be staged and nothing would go out.
  set_mode(types::HandlingMode::automatic);
  EXPECT_EQ(submit(job(), terms()).error(), Code::unavailable);
  // The rest of the test depends on this entry being uncertain, so it stops here if it is not.
  ASSERT_EQ(journal().mutations().back().phase, types::OperationPhase::unknown);
  set_mode(types::HandlingMode::approveQuotes);
  refresh_market();
  const std::string bytes = read_bytes(store_path());
  const auto j = job();
  const auto draft = quote_sink::draft_of(j.pricing->scope, terms());
  // The whole error is compared, message included, so this text is part of what the review
  // promises its caller.
  EXPECT_EQ(sim.run(controller->review(*session.pricing_transport(), *j.pricing, draft)).error(),
            types::MakeError(types::ErrorCode::unavailable,
                             "Check uncertain maker actions with the exchange before reviewing risk."));
  // Staging needs a review, so the same uncertain entry stops it, and the item is left without a
  // draft.
  EXPECT_EQ(submit(j, terms()).error(), Code::unavailable);
  EXPECT_FALSE(item().draft_quote);
}

TEST_F(QuoteSink, PricingStartedCountsTheRunInTheJournal) {
  const auto j = job();
  // Both calls go to one sink and no quote is submitted. Each call adds one to the RFQ's count,
  // giving two: the count is of runs started, not of sinks or quotes.
  EXPECT_TRUE(sim.run(j.sink->pricing_started()));
  EXPECT_TRUE(sim.run(j.sink->pricing_started()));
  EXPECT_EQ(journal().content().pricing_calls.at(rfq_id), 2u);
}

}  // namespace
}  // namespace lane_b::make::pipeline_test
