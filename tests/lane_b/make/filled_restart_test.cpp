// A request whose quote the exchange filled, through a restart of the lane on the same files: the
// item reads as filled and keeps the handling mode it was quoted under, in the store and in the
// snapshot the page reads, whether the outcome was saved before the lane stopped or only the
// closure was.

#include "lane_b/make/counter.hpp"
#include "lane_b/make/pipeline_setup.hpp"
#include "lane_b/make/session_fixture.hpp"

namespace lane_b::make {
namespace {

namespace custom = exchange::custom;
using types::HandlingMode;
using types::InboxStatus;

class FilledRestart : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure()) return;
    // The store the lane loads at its first step: quotes on BTC up to size 2, approved one by
    // one, under one reviewed subscription.
    store::Saved saved;
    saved.settings.mode = HandlingMode::approveQuotes;
    saved.settings.limits.allowed_assets = {"BTCUSDT"};
    saved.settings.limits.max_size = "2";
    auto subscription = pipeline_test::reviewed_subscription();
    subscription.id = "0123456789abcdef0123456789abcdef";
    saved.subscriptions.emplace(subscription.id, subscription);
    saved.revision = store::identity_number(store_path()).value();
    ASSERT_TRUE(store::save(store_path(), saved));
  }

  // Changes the bound store and its file alike, under the lock every writer holds.
  void rewrite(const std::function<void(store::Saved&)>& change) {
    const bool written = runtime.block_on(
        [](SessionShared* s, std::filesystem::path path,
           const std::function<void(store::Saved&)>* change) -> boost::asio::awaitable<bool> {
          auto guard = co_await s->bound_lock.lock();
          (*change)(s->bound->saved);
          s->bound->saved.revision = store::identity_number(path).value();
          co_return store::save(path, s->bound->saved).has_value();
        }(&session.shared(), store_path(), &change));
    ASSERT_TRUE(written);
  }

  std::optional<types::InboxItem> shown(const types::MakeSnapshot& snapshot, const std::string& rfq_id) {
    const auto it = std::ranges::find(snapshot.inbox, rfq_id, &types::InboxItem::rfq_id);
    if (it == snapshot.inbox.end()) return std::nullopt;
    return *it;
  }

  // A routed RFQ admitted to the inbox under a handling mode, quoted on the exchange and taken
  // live as an approved publication leaves it; the requester accepts the quote, the batch fills it
  // and the lane reads the outcome. The RFQ's id, or none (with the failure said) when a step
  // did not happen.
  std::optional<std::string> filled() {
    const auto rfq_id = sim.offer(60);
    const bool admitted = lane_b_test::eventually([&] {
      const auto reply = observe();
      if (!reply || !*reply) return false;
      const auto item = shown(**reply, rfq_id);
      return item && item->mode;
    });
    if (!admitted) {
      ADD_FAILURE() << "not admitted under a mode: " << util::json::to_text(stored().inbox);
      return std::nullopt;
    }
    const auto ack = sim.run(sim.bearer(key)->mutate(
        custom::gateway::Submit{next_id++, rfq_id, "3.25", sim.now() + 30'000, std::nullopt}));
    if (!ack || !ack->quote_id || !ack->version) {
      ADD_FAILURE() << "the exchange did not take the quote";
      return std::nullopt;
    }
    types::MakeQuote quote;
    quote.published_at = sim.now();
    quote.quote_id = *ack->quote_id;
    quote.version = *ack->version;
    quote.premium_usd = agent::rfq::limits::Usd::parse("3.25").value();
    quote.valid_until = *quote.published_at + 30'000;
    quote.status = "live";
    rewrite([&](store::Saved& s) {
      auto& item = s.inbox.at(rfq_id);
      item.quote = quote;
      item.status = InboxStatus::live;
    });
    sim.control("/custom/requester/accept", {{"rfq_id", rfq_id}});
    sim.control("/clock/advance", {{"ms", 2'000}});
    const bool read = lane_b_test::eventually([&] {
      (void)observe();
      const auto item = stored().inbox.at(rfq_id);
      return item.status == InboxStatus::closed && item.quote && item.quote->status == "won";
    });
    if (!read) {
      ADD_FAILURE() << "the lane did not read the fill: " << util::json::to_text(stored().inbox.at(rfq_id));
      return std::nullopt;
    }
    return rfq_id;
  }

  // The application starts again over the same files: a new exchange client, core and session.
  void restart() {
    session.clear_credential();
    runtime.block_on(client->disconnect());
    sign_in();
    ASSERT_FALSE(HasFatalFailure());
    session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();
    session.with_monotonic_clock(clock);
    session.attach_agent(*control);
    bind();
    ASSERT_TRUE(connected()) << market().to_text();
  }

  std::uint64_t next_id = 7001;
};

TEST_F(FilledRestart, AFilledRequestReadsFilledUnderItsHandlingModeAfterARestart) {
  struct Case {
    const char* name;
    // The saved quote's status when the lane stopped between the closure and the outcome.
    std::optional<std::string> saved_as;
  };
  for (const Case& c : {Case{"the outcome saved", std::nullopt}, Case{"only the closure saved", "live"}}) {
    SCOPED_TRACE(c.name);
    const auto filled_id = filled();
    ASSERT_TRUE(filled_id);
    const std::string& rfq_id = *filled_id;
    ASSERT_EQ(stored().inbox.at(rfq_id).mode, HandlingMode::approveQuotes);
    if (c.saved_as) rewrite([&](store::Saved& s) { s.inbox.at(rfq_id).quote->status = *c.saved_as; });

    restart();
    ASSERT_FALSE(HasFatalFailure());
    const auto reply = observe();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ(notice(), kSyncedNotice);
    const auto saved = stored().inbox.at(rfq_id);
    const auto item = shown(**reply, rfq_id);
    ASSERT_TRUE(item);
    for (const auto* read : {&saved, &*item}) {
      EXPECT_EQ(read->status, InboxStatus::closed);
      EXPECT_EQ(read->reason, std::optional<std::string>("Request closed"));
      ASSERT_TRUE(read->quote);
      EXPECT_EQ(read->quote->status, "won");
      EXPECT_FALSE(read->quote->accepted_pending);
      EXPECT_EQ(read->mode, HandlingMode::approveQuotes);
    }
  }
}

}  // namespace
}  // namespace lane_b::make
