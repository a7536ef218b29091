// Subscription actions through the routing against the simulated exchange, as the application runs
// them: an applied subscription is published with the device transport the core builds (its reply
// carries the exchange's confirmation also while the first sync's notice stands), a failed
// publication keeps the saved local change, and without a gateway nothing is published or
// decorated.

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/local_fixture.hpp"
#include "lane_b/make/session_fixture.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::routing_publication_test {
namespace {

namespace custom = exchange::custom;
using local_test::at;
using types::ErrorCode;
using Reply = std::expected<types::MakeSnapshot, types::MakeError>;

// Compared as a whole sentence, so it has to match the notice of a confirmed publication to the
// letter.
constexpr std::string_view kConfirmed = "Subscription confirmed by the exchange. Make trading remains paused.";

// Starts each test with applied settings and one subscription that is staged but not yet applied,
// so that the test itself triggers the publication. Inputs are built with revision 0, and
// request() passes them through at() with the revision saved at that moment, so tests need not
// track it.
class RoutedPublication : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // steps below would run on a half-built session.
    if (HasFatalFailure()) return;
    const auto staged = done(types::StageSettings{0, local_test::btc_settings()});
    ASSERT_TRUE(staged.settings_draft);
    // Applying names the draft by its revision, which is known only from the reply to the staging.
    done(types::ApplySettings{0, staged.settings_draft->revision});
    done(types::StageSubscription{0, std::nullopt, local_test::draft()});
    // The staging was sent without an id, so the new one is read back from the saved state. The
    // loop keeps the last key, which is the right one as long as a single subscription exists.
    for (const auto& [id, record] : session.shared().bound->saved.subscriptions) subscription = id;
    ASSERT_FALSE(subscription.empty());
  }

  Reply request(types::Input input) {
    return runtime.block_on(session.request(runtime, types::Request{account, at(std::move(input), revision())},
                                            core, control));
  }
  // For actions expected to succeed. A refusal is recorded without ending the test, and an empty
  // snapshot is returned in place of the reply.
  types::MakeSnapshot done(types::Input input) {
    auto reply = request(std::move(input));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : types::MakeSnapshot{};
  }
  // Gives 0 while no account is bound to the session.
  std::uint64_t revision() { return session.shared().bound ? session.shared().bound->saved.revision : 0; }
  // Needs a staged draft, because draft_revision is dereferenced. Once the apply is saved the
  // draft is gone, so a second call needs a new staging first.
  types::Input apply() {
    return types::ApplySubscription{0, *session.shared().bound->saved.subscriptions.at(subscription).draft_revision,
                                    subscription};
  }
  std::size_t subscription_posts(std::int64_t since) {
    std::size_t n = 0;
    for (const auto& r : sim.requests(since)) {
      // The conditional binds more loosely than &&, so 1 is added only when method and path both
      // match.
      n += r.at("method") == "POST" && r.at("path") == "/v1/custom-subscriptions" ? 1 : 0;
    }
    return n;
  }

  std::string subscription;
};

TEST_F(RoutedPublication, AnAppliedSubscriptionIsPublishedThroughTheCoresDeviceTransport) {
  // Taken before the apply, so that requests made during SetUp are not counted.
  const auto since = sim.last_request();
  const auto reply = done(apply());
  EXPECT_EQ(subscription_posts(since), 1u);
  EXPECT_EQ(reply.notice, std::optional<std::string>(kConfirmed));
}

TEST_F(RoutedPublication, DuringFirstSetUpTheReplyCarriesTheExchangesConfirmationAndTheSyncNoticeStays) {
  // The first sync: paused until the first Resume, with its standing notice.
  ASSERT_TRUE(observe().has_value());
  ASSERT_EQ(notice(), std::optional<std::string>(kSyncedNotice));
  const auto reply = done(apply());
  EXPECT_EQ(reply.notice, std::optional<std::string>(kConfirmed));
  // The confirmation belongs to that one reply: the session's own notice is unchanged, and the
  // next snapshot shows it again.
  EXPECT_EQ(notice(), std::optional<std::string>(kSyncedNotice));
  const auto next = done(types::Snapshot{});
  EXPECT_EQ(next.notice, std::optional<std::string>(kSyncedNotice));
}

TEST_F(RoutedPublication, AFailedPublicationRepliesItsErrorAndTheNextSnapshotShowsTheSavedApply) {
  // An uncertain quote in the account's journal: no mutation can be journaled behind it.
  const auto inserted = runtime.block_on(
      [](std::shared_ptr<controller::Controller> c, std::shared_ptr<transport::Transport> t, std::string rfq_id,
         std::int64_t until) -> boost::asio::awaitable<bool> {
        // The journal lock lives in this coroutine and is released when it finishes, before the
        // apply below needs the journal.
        auto locked = co_await c->lock_journal();
        const custom::gateway::Command submit(custom::gateway::Submit{4242, rfq_id, "3.25", until, std::nullopt});
        co_return locked.journal.insert(t->account(), t->key_id(), submit, {}, {}).has_value();
      }(session.controller(runtime, facts()).value(), session.transport_for_account(account), sim.offer(60),
        sim.now() + 30'000));
  // Without this entry nothing would block the publication, and the refusal below would not be put
  // to the test.
  ASSERT_TRUE(inserted);

  const auto since = sim.last_request();
  const auto reply = request(apply());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), types::MakeError(ErrorCode::unavailable, types::sentence::kUnavailable));
  // The refusal comes before anything is sent: the exchange sees no POST at all.
  EXPECT_EQ(subscription_posts(since), 0u);

  const auto next = done(types::Snapshot{});
  const auto found = std::ranges::find(next.subscriptions, subscription, &types::SubscriptionView::id);
  ASSERT_NE(found, next.subscriptions.end());
  // The reply was an error, yet the local change was saved: the subscription is enabled, its draft
  // is used up and it counts as reviewed.
  EXPECT_TRUE(found->desired_enabled);
  EXPECT_FALSE(found->draft);
  EXPECT_TRUE(found->reviewed);
}

TEST_F(RoutedPublication, WithoutAGatewayRepliesAreUndecoratedAndNothingIsPublished) {
  // Dropped only after SetUp, so the staged subscription is already in place. The apply below
  // still has to succeed locally.
  session.shared().gateway.reset();
  const auto since = sim.last_request();
  const auto applied = done(apply());
  EXPECT_EQ(subscription_posts(since), 0u);
  EXPECT_FALSE(applied.notice == std::optional<std::string>(kConfirmed));

  const auto routed = done(types::Snapshot{});
  const auto local = runtime.block_on(
      session.execute(runtime, types::Request{account, types::Snapshot{}}, facts(), control));
  ASSERT_TRUE(local) << local.error().message;
  // execute() is called directly, without going through request(), so equal text shows that the
  // routing added nothing to the snapshot.
  EXPECT_EQ(util::json::to_text(routed), util::json::to_text(*local));
}

}  // namespace
}  // namespace lane_b::make::routing_publication_test
