// Make requests through their routing, against the simulated exchange with the application's
// snapshot set by the test: which actions a latch abandons, the refusals made before any handler
// runs, and an approval whose quote was journaled when the epoch channel woke.

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "asset_settings/registry.hpp"
#include "core/app_snapshot.hpp"
#include "lane_b/make/journal.hpp"
#include "lane_b/make/pipeline_fixture.hpp"
#include "lane_b/make/quote_sink/sink.hpp"

namespace lane_b::make::pipeline_test::routing_test {
namespace {

namespace asio = boost::asio;
using agent::rfq::limits::Usd;
using types::ErrorCode;
using types::MakeError;
using Reply = std::expected<types::MakeSnapshot, MakeError>;

const MakeError kUnavailable(ErrorCode::unavailable, types::sentence::kUnavailable);

asio::awaitable<Reply> request_of(Session session, util::async::Runtime* runtime, types::Request request,
                                  std::shared_ptr<core::LockedCore> core) {
  co_return co_await session.request(*runtime, std::move(request), std::move(core), nullptr);
}

asio::awaitable<core::AppSnapshot> app_snapshot(std::shared_ptr<core::LockedCore> core) {
  auto guard = co_await core->mutex.lock();
  co_return core->core->snapshot();
}

template <std::size_t... I>
std::vector<types::Input> every_action(std::index_sequence<I...>) {
  return {types::Input(std::in_place_index<I>)...};
}

bool raced(const types::Input& input) {
  static const std::set<std::string_view> names{"approveRequest", "stageQuote", "reviewQuote", "approveQuote",
                                                "reviewGoLive",   "goLive",     "resume"};
  return names.contains(types::action_name(input));
}

class Routing : public Pipeline {
 protected:
  Reply request(types::Input input) {
    return sim.run(request_of(session, &sim.runtime, types::Request{account, std::move(input)}, core));
  }
  // On a strand of its own, as the application's runtime starts every task: the race of a raced
  // action's wake and its work then runs its two branches one at a time, never on both workers.
  std::future<Reply> request_later(types::Input input) {
    return asio::co_spawn(sim.runtime.strand(),
                          request_of(session, &sim.runtime, types::Request{account, std::move(input)}, core),
                          asio::use_future);
  }
  std::uint64_t revision() { return bound().revision; }
};

// Every action based on a revision that is not the store's: each handler refuses it as stale, so
// an `unavailable` can only be the routing's abandonment. A wake that changed nothing an action
// relies on abandons none.
TEST_F(Routing, ALatchWhileAnActionWaitsAbandonsExactlyTheSevenRacedActionsAndABareWakeNone) {
  session.shared().gateway.reset();  // no device transport to build, nothing to decorate
  auto actions = every_action(std::make_index_sequence<std::variant_size_v<types::Input>>());
  ASSERT_EQ(actions.size(), 33u);
  enum class Trigger { none, latch, wake };
  for (auto& input : actions) {
    input = local_test::at(std::move(input), revision() + 1000);
    if (auto* d = std::get_if<types::DescribeSubscription>(&input)) d->text = "Calls on BTC";
    if (auto* d = std::get_if<types::DescribePolicy>(&input)) d->text = "Price BTC calls";
    for (const Trigger trigger : {Trigger::none, Trigger::latch, Trigger::wake}) {
      SCOPED_TRACE(std::string(types::action_name(input)) + " trigger " + std::to_string(static_cast<int>(trigger)));
      auto held = core->mutex.try_lock();
      ASSERT_TRUE(held);
      auto reply = request_later(input);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (trigger == Trigger::latch) session.latch();
      if (trigger == Trigger::wake) session.shared().epoch_channel.notify();
      held.reset();
      const Reply answer = reply.get();
      if (trigger == Trigger::latch && raced(input)) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kUnavailable);
      } else if (std::holds_alternative<types::Snapshot>(input)) {
        EXPECT_TRUE(answer) << answer.error().message;
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, ErrorCode::staleRevision) << answer.error().message;
      }
    }
  }
}

TEST_F(Routing, NothingRunsWhileAnUpdateInstallsOrWithoutAUsableCredential) {
  {
    auto held = core->mutex.try_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(core->core->begin_update_installation());
  }
  for (types::Input input : {types::Input(types::Snapshot{}), types::Input(types::Reset{revision()})}) {
    const auto reply = request(input);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kUnavailable);
  }
}

TEST_F(Routing, AnExchangeCredentialErrorIsSignedOutThoughTheKeyIsStillStored) {
  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.credential_error = exchange::CredentialError::unauthorized; });
  const auto reply = request(types::Snapshot{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), MakeError(ErrorCode::signedOut, "Sign in to view Make settings."));
}

TEST_F(Routing, UnreadableAssetSettingsLatchTheLaneAndRefuseEveryAction) {
  auto registry = std::make_shared<asset_settings::Registry>(dir.path(), "real");
  const auto file = registry->path(account).value();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{not json";
  session.with_asset_settings(registry);
  const MakeError corrupt(ErrorCode::corruptStore,
                          "Saved asset settings could not be read. Both quoting lanes remain blocked; original "
                          "files are unchanged.");

  const std::uint64_t epoch = session.epoch();
  const auto snapshot = request(types::Snapshot{});
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), corrupt);
  EXPECT_EQ(session.epoch(), epoch + 1);
  EXPECT_FALSE(controller->gate().enabled());

  // A raced action sees its own latch.
  const auto resumed = request(types::Resume{revision()});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), kUnavailable);
  EXPECT_EQ(session.epoch(), epoch + 2);
}

TEST_F(Routing, ReadableAssetSettingsLetTheActionRunAndItsSnapshotIsDecorated) {
  auto registry = std::make_shared<asset_settings::Registry>(dir.path(), "real");
  session.with_asset_settings(registry);
  const std::uint64_t epoch = session.epoch();
  const auto reply = request(types::Snapshot{});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(session.epoch(), epoch);
  // Only the decoration tells the page that subscriptions reach the exchange.
  EXPECT_TRUE(reply->features.subscription_transport);
}

// The pipeline's item handled in approveQuotes mode with a staged quote reviewed, as the item
// actions leave it.
class Approval : public Routing {
 protected:
  void SetUp() override {
    Routing::SetUp();
    if (HasFatalFailure()) return;
    review_subscription(types::HandlingMode::approveQuotes);
    ASSERT_TRUE(request(types::Snapshot{}));
    ASSERT_EQ(item().mode, types::HandlingMode::approveQuotes);
  }

  Facts live() { return runtime::facts(sim.run(app_snapshot(core))).value(); }

  // A quote staged by a pricing job's sink and reviewed: the review's token.
  std::string staged_and_reviewed(const std::string& premium) {
    auto priced = sim.run(session.pricing(sim.runtime, rfq_id, item().request_token, core, live()));
    EXPECT_TRUE(priced) << priced.error().message;
    if (!priced) return {};
    auto sink = std::make_shared<quote_sink::Sink>(sim.runtime, priced->pricing->scope,
                                                   quote_sink::Drafts(session, account, types::Flavor::real),
                                                   std::nullopt, priced->controller, priced->transport, priced->mode);
    auto pricing = std::make_shared<orchestration::Pricing>(*priced->pricing);
    pricing->quote_sink = sink;
    const orchestration::QuoteTerms terms{{}, Usd::parse(premium).value(), clock->server.load() + 30'000};
    const auto submitted = sim.run(sink->submit(*pricing, terms));
    EXPECT_TRUE(submitted) << orchestration::to_text(submitted.error());
    const auto reviewed = request(types::ReviewQuote{revision(), rfq_id, item().draft_quote->revision});
    EXPECT_TRUE(reviewed) << reviewed.error().message;
    return item().quote_review ? item().quote_review->token : std::string();
  }
  std::vector<journal::Mutation> journaled() {
    return sim.run([](controller::Controller& c) -> asio::awaitable<std::vector<journal::Mutation>> {
      auto locked = co_await c.lock_journal();
      co_return locked.journal.mutations();
    }(*controller));
  }
  bool held() { return !sim.get("/route/held").at("held").empty(); }
};

TEST_F(Approval, AWakeAfterTheQuoteWasJournaledLetsTheApprovalFinishAndTheNextOneIsAdmitted) {
  const std::string token = staged_and_reviewed("3.25");
  ASSERT_FALSE(token.empty());
  sim.control("/route/next",
              {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/quotes"}, {"mode", "hold"}});
  auto reply = request_later(types::ApproveQuote{revision(), rfq_id, token});
  ASSERT_TRUE(lane_b_test::eventually([&] { return held(); }));
  // Settings applied meanwhile move the configuration revision, and a wake without a new epoch
  // finds it: an approval that has not journaled its quote is given up on exactly this.
  rewrite([](store::Saved& s) { ++s.configuration_revision; });
  session.shared().epoch_channel.notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sim.control("/route/release");

  const Reply approved = reply.get();
  ASSERT_TRUE(approved) << approved.error().message;
  // Published and recorded on the item, whose request the new revision gives new terms.
  ASSERT_TRUE(item().quote);
  const auto on_exchange = sim.run(sim.bearer(key)->rfq(rfq_id)).value().entry.quote;
  ASSERT_TRUE(on_exchange);
  EXPECT_EQ(on_exchange->quote_id, item().quote->quote_id);
  EXPECT_EQ(on_exchange->status, exchange::custom::QuoteStatus::live);
  const auto entries = journaled();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().phase, types::OperationPhase::confirmed);

  // Nothing uncertain is left behind: a new quote on the same request is approved too.
  const std::string next = staged_and_reviewed("3.5");
  ASSERT_FALSE(next.empty());
  const Reply again = request(types::ApproveQuote{revision(), rfq_id, next});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(item().quote->premium_usd, Usd::parse("3.5").value());
}

TEST_F(Approval, ANewEpochAbandonsTheApprovalEvenAfterItsQuoteWasJournaled) {
  const std::string token = staged_and_reviewed("3.25");
  ASSERT_FALSE(token.empty());
  sim.control("/route/next",
              {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/quotes"}, {"mode", "hold"}});
  auto reply = request_later(types::ApproveQuote{revision(), rfq_id, token});
  ASSERT_TRUE(lane_b_test::eventually([&] { return held(); }));
  session.latch();
  const Reply abandoned = reply.get();
  sim.control("/route/release");
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), kUnavailable);
  EXPECT_NE(item().status, types::InboxStatus::live);
}

}  // namespace
}  // namespace lane_b::make::pipeline_test::routing_test
