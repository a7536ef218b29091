#include "lane_b/make/view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lane_b/make/session.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

Facts facts() {
  Facts f;
  f.account_id = "acct-1";
  f.flavor = types::Flavor::mock;
  f.server_now = 1'767'200'000'000;
  return f;
}

TEST(MakeView, WritesTheSnapshotKeysInTheirOrder) {
  store::Saved saved;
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
  EXPECT_EQ(snapshot.pool.configured_capacity, 20u);
  EXPECT_EQ(snapshot.pool.effective_capacity, 0u);
  EXPECT_EQ(snapshot.calculation.memory_mb, 512u);
  EXPECT_FALSE(snapshot.calculation.sandbox_ready);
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
  ASSERT_EQ(nothing.readiness.checks.size(), 7u);
  EXPECT_EQ(nothing.readiness.blockers.size(), 6u);
  EXPECT_FALSE(nothing.readiness.can_go_live);
  EXPECT_EQ(nothing.readiness.checks[2].detail,
            "Reviewed locally; exchange activation is not available yet.");

  auto corrupt = view(saved, f, nullptr, {}, true, std::nullopt);
  ASSERT_EQ(corrupt.readiness.blockers.size(), 7u);
  EXPECT_EQ(corrupt.readiness.blockers.back(), types::sentence::kCorruptStore);
  EXPECT_TRUE(corrupt.corrupt_store);

  // Exchange, assets, subscriptions and summary ready: the activation detail alone blocks, and
  // the policy's.
  f.make_available = true;
  f.connected = true;
  saved.limits_chosen = true;
  saved.settings.limits.allowed_assets = {"BTCUSDT"};
  types::SubscriptionView enabled;
  enabled.id = "s1";
  enabled.desired_enabled = true;
  enabled.archived = true;  // archived still counts before decoration
  enabled.reviewed = types::SubscriptionDraft{};
  saved.subscriptions.emplace("s1", enabled);
  saved.reviewed_configuration = saved.configuration_revision;
  const auto ready = view(saved, f, nullptr, {}, false, std::nullopt);
  EXPECT_EQ(ready.readiness.blockers,
            (std::vector<std::string>{
                "Review a policy for the current allowed catalog assets.",
                "Reconcile the account, then explicitly Go live or Resume Make."}));

  f.stopped = true;
  EXPECT_EQ(view(saved, f, nullptr, {}, false, std::nullopt).notice, types::kStopLatchedNotice);
  EXPECT_EQ(view(saved, f, nullptr, {}, false, "Given.").notice, "Given.");
}

TEST(MakeView, EventChangedOnlyForANewSnapshot) {
  const Session session = Session::create("/tmp/unused");
  store::Saved saved;
  auto snapshot = view(saved, facts(), nullptr, {}, false, std::nullopt);
  EXPECT_TRUE(session.event_changed(snapshot));
  EXPECT_FALSE(session.event_changed(snapshot));
  snapshot.server_now = 5;
  EXPECT_TRUE(session.event_changed(snapshot));
  EXPECT_FALSE(session.event_changed(snapshot));
}

}  // namespace
}  // namespace lane_b::make
