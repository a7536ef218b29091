/*
 * Checks the snapshot that view builds from a saved store and a set of facts, both field by field
 * and as JSON text. The tests fill Saved and Facts by hand, pass null and empty for the third and
 * fourth arguments, and vary the corrupt-store flag and the notice. Two of them read the text
 * form, where the order of keys counts as well as their values. The last passes snapshots to a
 * Session, which remembers the one it saw before and so decides whether there is something new to
 * announce.
 */
#include "lane_b/make/view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "lane_b/make/session.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

// The baseline: an account, the mock flavor and a fixed time, so no result depends on the real
// clock. Availability, connection and the stop flag keep their defaults, and tests switch them on
// as needed.
Facts facts() {
  Facts f;
  f.account_id = "acct-1";
  f.flavor = types::Flavor::mock;
  f.server_now = 1'767'200'000'000;
  return f;
}

TEST(MakeView, WritesTheSnapshotKeysInTheirOrder) {
  store::Saved saved;
  // The two revisions differ, so a mix-up between them would show in the checks below.
  saved.revision = 4;
  saved.configuration_revision = 3;
  const auto snapshot = view(saved, facts(), nullptr, {}, false, std::nullopt);
  const std::string text = util::json::to_text(snapshot);
  const char* keys[] = {"quoteCapacity", "serverAsOf", "serverNow", "exposure", "settingsDraft",
                        "goLiveReview", "contractVersion", "accountId", "flavor", "revision",
                        "configurationRevision", "features", "readiness", "assets",
                        "subscriptions", "inbox", "policy", "settings", "operations", "pool",
                        "calculation", "cliAvailability", "reconciliation", "paused",
                        "corruptStore", "notice"};
  // Each search starts where the previous key was found, so a key that occurs only earlier in the
  // text fails. The quotes and the colon keep a value from matching: the readiness check with the
  // id "policy" is not taken for the policy key.
  std::size_t at = 0;
  for (const char* key : keys) {
    const auto found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(snapshot.account_id, "acct-1");
  EXPECT_EQ(snapshot.flavor, types::Flavor::mock);
  EXPECT_EQ(snapshot.revision, 4u);
  EXPECT_EQ(snapshot.configuration_revision, 3u);
  EXPECT_FALSE(snapshot.exposure.available);
  EXPECT_EQ(snapshot.exposure.reason, types::kExposureUnavailable);
  // Configured capacity comes from the default settings of an empty store, while effective
  // capacity is 0 because nothing is running: the two are reported separately.
  EXPECT_EQ(snapshot.pool.configured_capacity, 20u);
  EXPECT_EQ(snapshot.pool.effective_capacity, 0u);
  EXPECT_EQ(snapshot.calculation.memory_mb, 512u);
  EXPECT_FALSE(snapshot.calculation.sandbox_ready);
  // Stops the test before the index below if the list is not the expected length.
  ASSERT_EQ(snapshot.cli_availability.size(), 2u);
  EXPECT_FALSE(snapshot.cli_availability[0].enabled);
  EXPECT_TRUE(snapshot.paused);
  EXPECT_TRUE(snapshot.policy.available);
  EXPECT_FALSE(snapshot.notice);
  EXPECT_EQ(snapshot.quote_capacity.sync_status, types::SyncStatus::localOnly);
}

TEST(MakeView, ChecklistBlockersAndNotice) {
  store::Saved saved;
  Facts f = facts();
  auto nothing = view(saved, f, nullptr, {}, false, std::nullopt);
  // Six of the seven checks block. The exception is the AI check, which is not ready either but is
  // marked as not blocking, so it adds no blocker: 7 - 1 = 6.
  ASSERT_EQ(nothing.readiness.checks.size(), 7u);
  EXPECT_EQ(nothing.readiness.blockers.size(), 6u);
  EXPECT_FALSE(nothing.readiness.can_go_live);
  // Checks are found by position: exchange, assets, subscriptions, policy, ai, summary,
  // activation. Index 2 is subscriptions, so inserting a check before it breaks this line.
  EXPECT_EQ(nothing.readiness.checks[2].detail,
            "Reviewed locally; exchange activation is not available yet.");

  // A corrupt store adds a sentence of its own after those of the checks: 6 + 1 = 7, with the new
  // one last.
  auto corrupt = view(saved, f, nullptr, {}, true, std::nullopt);
  ASSERT_EQ(corrupt.readiness.blockers.size(), 7u);
  EXPECT_EQ(corrupt.readiness.blockers.back(), types::sentence::kCorruptStore);
  EXPECT_TRUE(corrupt.corrupt_store);

  // Exchange, assets, subscriptions and summary ready: the activation detail alone blocks, and
  // the policy's.
  f.make_available = true;
  f.connected = true;
  // The assets check needs a choice as well as a list: the flag says the user has set limits, and
  // the list names at least one asset.
  saved.limits_chosen = true;
  saved.settings.limits.allowed_assets = {"BTCUSDT"};
  // Wanted and reviewed, which is what the subscriptions check looks for; an empty draft is enough
  // as the reviewed one.
  types::SubscriptionView enabled;
  enabled.id = "s1";
  enabled.desired_enabled = true;
  enabled.archived = true;  // archived still counts before decoration
  enabled.reviewed = types::SubscriptionDraft{};
  saved.subscriptions.emplace("s1", enabled);
  // Copies the current revision instead of naming a number, so the review matches the
  // configuration whatever a fresh Saved starts at.
  saved.reviewed_configuration = saved.configuration_revision;
  const auto ready = view(saved, f, nullptr, {}, false, std::nullopt);
  // Four of the six blockers are gone, leaving policy and activation. They come in the order of
  // the checks, so the vector comparison fixes the order too.
  EXPECT_EQ(ready.readiness.blockers,
            (std::vector<std::string>{
                "Review a policy for the current allowed catalog assets.",
                "Reconcile the account, then explicitly Go live or Resume Make."}));

  f.stopped = true;
  EXPECT_EQ(view(saved, f, nullptr, {}, false, std::nullopt).notice, types::kStopLatchedNotice);
  // The stop flag is still set here, so this shows that a notice passed in wins over the latched
  // stop notice.
  EXPECT_EQ(view(saved, f, nullptr, {}, false, "Given.").notice, "Given.");
}

// A golden snapshot: a small store and facts, every key of the reply in its order and form.
TEST(MakeView, GoldenCompactSnapshot) {
  // Values are chosen to be recognisable in the expected text: revision 9 beside configuration
  // revision 4, and a review of that same revision 4, which makes the summary check ready.
  store::Saved saved;
  saved.revision = 9;
  saved.configuration_revision = 4;
  saved.reviewed_configuration = 4;
  saved.limits_chosen = true;
  saved.settings = util::json::decode_text<types::MakeSettings>(fixture::kSettings).value();
  types::SubscriptionView subscription;
  subscription.id = "s1";
  subscription.version = 2;
  subscription.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  subscription.desired_enabled = true;
  saved.subscriptions.emplace("s1", subscription);
  types::InboxItem item;
  item.rfq_id = "rfq-1";
  // The argument is the contract's expiry. The fixture puts the end of the quoting window 600'000
  // ms, or ten minutes, before it: 1767203600000 and 1767203000000 in the text below.
  item.offer = fixture::offer(1'767'203'600'000);
  item.status = types::InboxStatus::closed;
  item.reason = "Request closed";
  item.seen_count = 1;
  saved.inbox.emplace("rfq-1", item);
  store::Operation operation;
  // Positional, in the order in which the reply writes them: id, idempotency key, kind, resource,
  // reviewed version, phase.
  operation.view = types::OperationView{"op-1", "key-1", types::OperationKind::subscriptionUpsert,
                                        "s1", 2, types::OperationPhase::confirmed};
  saved.operations.push_back(operation);

  Facts f = facts();
  f.make_available = true;
  f.connected = true;
  // Feeds the reply's assets list, the context together with its tick size. It does not satisfy
  // the policy check, which still reports that a review is needed.
  f.take_assets.push_back(take::TakeAsset{
      util::json::decode_text<exchange::custom::AssetContext>(fixture::kBtc).value(), "0.5"});

  // The raw strings join into one line without spaces. Missing values are written as null, not
  // left out. serverNow is null although facts() sets a server time, because view does not copy it
  // there. The blockers follow from the checks: of the three that are not ready, ai does not
  // block, so two sentences remain. The offer keeps the exchange's snake_case names inside a
  // camelCase reply.
  const std::string expected =
      R"({"quoteCapacity":{"pendingLimit":null,"serverLimit":null,"serverLive":null,)"
      R"("syncStatus":"localOnly","used":0,"limit":10,"serverCap":null,"waiting":0},)"
      R"("serverAsOf":null,"serverNow":null,"exposure":{"available":false,"asOf":null,)"
      R"("totalBalanceUsd":null,"liveQuoteReservationsUsd":null,"openPositionCollateralUsd":null,)"
      R"("localReservedUsd":"0.000000","aggregateExposureUsd":null,"perRfqLimitUsd":null,)"
      R"("aggregateLimitUsd":null,"reason":"Reconcile fresh maker exposure before Go live."},)"
      R"("settingsDraft":null,"goLiveReview":null,"contractVersion":1,"accountId":"acct-1",)"
      R"("flavor":"mock","revision":9,"configurationRevision":4,)"
      R"("features":{"subscriptionReview":true,"subscriptionDescribe":true,)"
      R"("subscriptionTransport":false,"policy":true,"pricing":false,"publication":false,)"
      R"("recovery":false},"readiness":{"canGoLive":false,"checks":[{"id":"exchange",)"
      R"("label":"Exchange access","ready":true,"blocking":true,)"
      R"("detail":"Sign in and connect to an exchange that supports custom quotes."},)"
      R"({"id":"assets","label":"Choose assets and limits for Custom quotes","ready":true,)"
      R"("blocking":true,"detail":"Quote sheets asset selections are not inherited."},)"
      R"({"id":"subscriptions","label":"Review subscriptions","ready":true,"blocking":true,)"
      R"("detail":"Review subscriptions before enabling them."},{"id":"policy",)"
      R"("label":"Review pricing policy","ready":false,"blocking":true,)"
      R"("detail":"Review a policy for the current allowed catalog assets."},{"id":"ai",)"
      R"("label":"RFQ AI availability","ready":false,"blocking":false,)"
      R"("detail":"RFQ AI requires a certified signed-in CLI and the calculation sandbox )"
      R"(self-check. Publication still requires exchange sync and explicit Resume."},)"
      R"({"id":"summary","label":"Review mode, limits and concurrency","ready":true,)"
      R"("blocking":true,"detail":"Review the exact configuration before Go live."},)"
      R"({"id":"activation","label":"Reconcile and explicitly Resume","ready":false,)"
      R"("blocking":true,"detail":"Reconcile the account, then explicitly Go live or Resume Make."}],)"
      R"("blockers":["Review a policy for the current allowed catalog assets.",)"
      R"("Reconcile the account, then explicitly Go live or Resume Make."]},)"
      R"("assets":[{"context":{"asset":"BTCUSDT","source":"binance-spot",)"
      R"("settlement":"spot_1m_candle_close_ending_at_T"},"tickSize":"0.5"}],)"
      R"("subscriptions":[{"draftRevision":null,"id":"s1","serverId":null,"version":2,)"
      R"("reviewed":{"description":"BTC digitals","filters":{"assets":["BTCUSDT"],)"
      R"("allowCombinations":false,"blockKinds":["digital","call_spread"],"minExpiryMs":900000,)"
      R"("maxExpiryMs":86400000,"maxPayoutUsd":"500.000000","rfqsPerSecond":5},)"
      R"("modeOverride":null},"draft":null,"desiredEnabled":true,"archived":false,)"
      R"("remoteState":"unpublished"}],"inbox":[{"requestToken":"","quoteReview":null,)"
      R"("rfqId":"rfq-1","offer":{"rfq_id":"rfq-1",)"
      R"("contract":{"structure":{"version":"structure/v1","expiry":1767203600000,"size":"1",)"
      R"("assets":[{"asset":"BTCUSDT","source":"binance-spot",)"
      R"("settlement":"spot_1m_candle_close_ending_at_T"}],"payoff":{"sum":[{"kind":"digital",)"
      R"("asset":"BTCUSDT","direction":"above","strike":"100000","payout_usd":"10"}]}},)"
      R"("computed":{"max_payout_usd":"250","bound_kind":"exact","breakpoints":[]}},"side":"buy",)"
      R"("window_ends_at":1767203000000},"status":"closed","matchingSubscriptionIds":[],)"
      R"("selectedSubscriptionId":null,"mode":null,"modeChoiceRequired":false,"draftQuote":null,)"
      R"("quote":null,"reason":"Request closed","seenCount":1}],"policy":{"available":true,)"
      R"("active":null,"draft":null,"validationErrors":[],"diff":[],)"
      R"("recalibrationBoundsJson":null},"settings":{"mode":"approveRequests",)"
      R"("limits":{"maxLiveQuotes":10,"allowedAssets":["BTCUSDT"],"perRfqBps":1000,)"
      R"("aggregateBps":5000,"maxSize":"1","minExpiryMs":900000,"maxExpiryMs":2592000000},)"
      R"("concurrency":20,"calculationMemoryMb":512},"operations":[{"id":"op-1",)"
      R"("clientIdempotencyKey":"key-1","kind":"subscriptionUpsert","resourceId":"s1",)"
      R"("reviewedVersion":2,"phase":"confirmed"}],"pool":{"configuredCapacity":20,)"
      R"("effectiveCapacity":0,"active":0},"calculation":{"memoryMb":512,"minimumMb":32,)"
      R"("maximumMb":2048,"notice":"Memory is monitored, not a hard limit","sandboxReady":false,)"
      R"("checkStatus":"notChecked","checkReason":null},"cliAvailability":[{"kind":"claude",)"
      R"("enabled":false,)"
      R"("reason":"RFQ AI needs a certified signed-in CLI and the calculation self-check"},)"
      R"({"kind":"codex","enabled":false,)"
      R"("reason":"RFQ AI needs a certified signed-in CLI and the calculation self-check"}],)"
      R"("reconciliation":{"status":"unavailable","explicitResumeRequired":true},"paused":true,)"
      R"("corruptStore":false,"notice":null})";
  // Compares the whole text, so a key that is added, dropped, renamed, moved or formatted
  // differently fails here and the string above has to change with it.
  EXPECT_EQ(util::json::to_text(view(saved, f, nullptr, {}, false, std::nullopt)), expected);
}

TEST(MakeView, EventChangedOnlyForANewSnapshot) {
  // event_changed can be called on a const Session and still remembers the snapshot it was given.
  // Asking is what records it, so a caller gets true once per snapshot and must act on that
  // answer.
  const Session session = Session::create("/tmp/unused");
  store::Saved saved;
  auto snapshot = view(saved, facts(), nullptr, {}, false, std::nullopt);
  EXPECT_TRUE(session.event_changed(snapshot));
  EXPECT_FALSE(session.event_changed(snapshot));
  // A change of the server time alone is enough to make the snapshot new.
  snapshot.server_now = 5;
  EXPECT_TRUE(session.event_changed(snapshot));
  EXPECT_FALSE(session.event_changed(snapshot));
}

}  // namespace
}  // namespace lane_b::make
