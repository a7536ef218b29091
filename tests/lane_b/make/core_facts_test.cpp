// The Make frame over facts taken from a signed-in core whose exchange client is a stand-in: the
// offers, closures, listed assets, capabilities and server time the core publishes are what the
// snapshot action folds in.

#include <gtest/gtest.h>

#include "core/support/fakes.hpp"
#include "fixture.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

constexpr std::int64_t kCoreNow = 1'767'199'980'000;  // a whole minute

// The time handed to the fixture lies one hour (3,600,000 ms) after kCoreNow, so it stays far
// ahead of the server time, which the test lets drift by less than a minute.
exchange::custom::Offer routed_by_core(const std::string& rfq_id) {
  return fixture::routed(rfq_id, kCoreNow + 3'600'000);
}

TEST(MakeFrameOverCoreFacts, FoldsInWhatTheCorePublishes) {
  core_test::Harness h;
  ASSERT_TRUE(h.sign_in(core_test::key("key-1", "acct-1")));
  // This change has to come before h.core->snapshot() is read below, because the facts are taken
  // from that one reading.
  h.exchange->change([](exchange::ExchangeSnapshot& s) {
    s.connection = exchange::ConnectionState::connected;
    s.device_key_id = "key-1";
    // The server time is paired with the local steady instant of its reading, and the time elapsed
    // since then is added later. That is why server_now is checked against a range of one minute
    // (60,000 ms) and not for equality.
    s.server_clock = exchange::ServerClock{kCoreNow, std::chrono::steady_clock::now()};
    s.take_assets.edit() = {take::TakeAsset{
        util::json::decode_text<exchange::custom::AssetContext>(fixture::kBtc).value(), "0.5"}};
    auto& custom = s.custom.edit();
    exchange::custom::Capabilities capabilities;
    capabilities.available = true;
    capabilities.make_allowed = true;
    custom.capability = capabilities;
    custom.offers.emplace("r-new", routed_by_core("r-new"));
    // r-held appears among the closures and not among the offers, so the stored request can learn
    // of its end from this record alone.
    exchange::custom::Closed closed;
    closed.rfq_id = "r-held";
    closed.status = exchange::custom::RequestStatus::filled;
    custom.closed.emplace("r-held", closed);
  });
  const auto taken = runtime::facts(h.core->snapshot());
  ASSERT_TRUE(taken);
  const Facts& facts = *taken;
  EXPECT_EQ(facts.account_id, "acct-1");
  EXPECT_TRUE(facts.make_available);
  EXPECT_TRUE(facts.connected);
  EXPECT_GE(facts.server_now, kCoreNow);
  EXPECT_LT(facts.server_now, kCoreNow + 60'000);

  // The Make store already holds one request, which the exchange has since closed, and one
  // reviewed subscription for BTC digitals.
  util_test::TempDir dir;
  const Session session = Session::create(dir.path() / "lane-b-make");
  store::Saved saved;
  saved.settings = util::json::decode_text<types::MakeSettings>(fixture::kSettings).value();
  saved.limits_chosen = true;
  types::SubscriptionView subscription;
  subscription.id = "s1";
  subscription.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  subscription.desired_enabled = true;
  saved.subscriptions.emplace("s1", subscription);
  types::InboxItem held;
  held.rfq_id = "r-held";
  held.offer = routed_by_core("r-held");
  held.status = types::InboxStatus::received;
  // The token starts out non-empty so that the check for an empty one further down proves it was
  // cleared.
  held.request_token = std::string(64, 'a');
  held.seen_count = 1;
  saved.inbox.emplace("r-held", held);
  // Setting bound directly gives the session its saved state without reading a store file first.
  // The account and flavor agree with the request and the facts passed to execute.
  session.shared().bound = Bound{saved, "acct-1", false, facts.flavor};

  const auto reply = h.run(session.execute(
      h.runtime, types::Request{"acct-1", types::Snapshot{}}, facts, nullptr));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->inbox.size(), 2u);
  // The stored request comes first and the newly admitted one second. Closing r-held changes its
  // status and also empties its token.
  const auto& closed = reply->inbox[0];
  EXPECT_EQ(closed.rfq_id, "r-held");
  EXPECT_EQ(closed.status, types::InboxStatus::closed);
  EXPECT_EQ(closed.request_token, "");
  const auto& admitted = reply->inbox[1];
  EXPECT_EQ(admitted.rfq_id, "r-new");
  // s1 is the only stored subscription, both reviewed and enabled, so r-new is admitted with
  // exactly that id and receives a 64-character token of its own.
  EXPECT_EQ(admitted.matching_subscription_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(admitted.status, types::InboxStatus::awaitingRequestApproval);
  EXPECT_EQ(admitted.request_token.size(), 64u);
  EXPECT_EQ(reply->account_id, "acct-1");
  ASSERT_EQ(reply->assets.size(), 1u);
  EXPECT_EQ(reply->assets[0].tick_size, "0.5");
  EXPECT_TRUE(reply->readiness.checks[0].ready);  // exchange access
  EXPECT_TRUE(reply->readiness.checks[1].ready);  // assets and limits
  EXPECT_EQ(reply->readiness.checks[2].detail, "Review subscriptions before enabling them.");
  EXPECT_GT(reply->revision, 0u);
}

}  // namespace
}  // namespace lane_b::make
