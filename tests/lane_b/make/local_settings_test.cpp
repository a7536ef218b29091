/*
 * Follows settings from edit to draft to applied configuration, and checks that the agent's pool
 * changes at the last step and not before. Single edits and whole stages share one pending draft,
 * whose revision an apply or a discard has to name. Applying raises the configuration revision,
 * latches and resizes the pool. The later tests cover what makes a configuration complete enough
 * to review, and the upper end of its revision.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/rfq/pool.hpp"
#include "local_fixture.hpp"

namespace lane_b::make::local_test {
namespace {

using types::ErrorCode;
using types::HandlingMode;
using types::MakeError;

// Applying and discarding share the error code but not the sentence, and `expect_refused` compares
// both.
const MakeError kApplyStale(ErrorCode::staleRevision,
                            "Settings draft changed. Review its exact revision.");
const MakeError kDiscardStale(ErrorCode::staleRevision,
                              "Settings draft changed. Refresh before discarding it.");

// Adds a live agent control to the local actions, so that the effect of settings on the pool can
// be read from the pool itself and not just from the reply.
class LocalSettings : public LocalActions {
 protected:
  // Has to run before the first action: the pool readers below dereference `control`, which the
  // base fixture leaves empty.
  void SetUp() override { control = agent::AgentControl::create(); }

  std::uint64_t pool_capacity() const { return control->pool()->snapshot().configured_capacity; }
  std::uint64_t pool_memory() const { return control->pool()->lifecycle()->memory_mb.load(); }
  // Needs a pending draft; without one there is nothing to dereference.
  std::uint64_t draft_revision() const { return cached().settings_draft->revision; }
};

TEST_F(LocalSettings, TwoEditsMakeOneDraftThatRunsThePoolOnlyOnceApplied) {
  const auto first = done(types::SetConcurrency{0, 8});
  ASSERT_TRUE(first.settings_draft);
  EXPECT_FALSE(first.notice);
  const std::uint64_t r1 = first.settings_draft->revision;
  // Starts from the pending draft, so the 8 slots of the first edit are kept, and the draft gets a
  // new revision.
  const auto second = done(types::SetCalculationBudget{0, 1024});
  ASSERT_TRUE(second.settings_draft);
  const std::uint64_t r2 = second.settings_draft->revision;
  EXPECT_GT(r2, r1);
  EXPECT_EQ(second.settings_draft->settings.concurrency, 8u);
  EXPECT_EQ(second.settings_draft->settings.calculation_memory_mb, 1024u);
  // Staged only: the applied settings, the configuration and the pool stay.
  EXPECT_EQ(second.settings, types::MakeSettings{});
  EXPECT_EQ(second.configuration_revision, 0u);
  // 20 slots and 512 MB are what the pool runs with before any settings are applied.
  EXPECT_EQ(pool_capacity(), 20u);
  EXPECT_EQ(pool_memory(), 512u);

  // Naming r1 would act on a draft that has since gained the memory change, so both actions refuse
  // it.
  expect_refused(types::ApplySettings{0, r1}, kApplyStale);
  expect_refused(types::DiscardSettings{0, r1}, kDiscardStale);
  EXPECT_EQ(draft_revision(), r2);  // the later draft stays

  const std::uint64_t epoch = session.epoch();
  const auto applied = done(types::ApplySettings{0, r2});
  EXPECT_FALSE(applied.notice);
  EXPECT_FALSE(applied.settings_draft);
  EXPECT_EQ(applied.settings.concurrency, 8u);
  EXPECT_EQ(applied.settings.calculation_memory_mb, 1024u);
  EXPECT_TRUE(cached().limits_chosen);
  // Two edits, one apply: the configuration goes from 0 to 1, and the epoch rises by one as well.
  EXPECT_EQ(applied.configuration_revision, 1u);
  EXPECT_EQ(session.epoch(), epoch + 1);
  EXPECT_EQ(pool_capacity(), 8u);
  EXPECT_EQ(pool_memory(), 1024u);
  expect_rereads();
}

TEST_F(LocalSettings, EditsStartFromThePendingDraftUntilItIsDiscarded) {
  done(types::SetGlobalMode{0, HandlingMode::automatic});
  types::MakeLimits limits;
  limits.allowed_assets = {"BTCUSDT", "ETHUSDT"};
  limits.max_live_quotes = 50;  // the exchange's cap
  // Limits are replaced as a whole, yet the mode set a moment ago stays in the draft.
  const auto both = done(types::SetLimits{0, limits});
  EXPECT_EQ(both.settings_draft->settings.mode, HandlingMode::automatic);
  EXPECT_EQ(both.settings_draft->settings.limits, limits);

  const auto discarded = done(types::DiscardSettings{0, both.settings_draft->revision});
  EXPECT_FALSE(discarded.settings_draft);
  EXPECT_FALSE(discarded.notice);
  EXPECT_EQ(discarded.configuration_revision, 0u);
  // With the draft gone, an edit starts from the applied settings again, which still hold the
  // default mode and no assets.
  const auto fresh = done(types::SetConcurrency{0, 2});
  EXPECT_EQ(fresh.settings_draft->settings.mode, HandlingMode::approveRequests);
  EXPECT_TRUE(fresh.settings_draft->settings.limits.allowed_assets.empty());
}

TEST_F(LocalSettings, RefusalsKeepTheDraftTheStoreAndThePool) {
  // Staged while both assets are listed, so that a later row can take ETHUSDT off the list and
  // have the apply refused.
  types::MakeSettings both = btc_settings();
  both.limits.allowed_assets.push_back("ETHUSDT");
  done(types::StageSettings{0, both});
  const std::uint64_t draft = draft_revision();

  // Leaves the other limits at their defaults, so that the one value changed is what gets refused.
  const auto with_limits = [](const std::function<void(types::MakeLimits&)>& change) {
    types::MakeLimits limits;
    change(limits);
    return types::SetLimits{0, limits};
  };
  // Values sit just outside their ranges: 0 and 51 around 1 to 50 slots, 31 and 2,049 around 32 to
  // 2,048 MB, 51 over the cap of 50 live quotes, and 10,001 over the 10,000 basis points that make
  // 100 percent.
  const struct {
    const char* name;
    types::Input input;
    MakeError error;
    std::function<void(Facts&)> facts = [](Facts&) {};
  } cases[] = {
      {"no pricing slot", types::SetConcurrency{0, 0}, types::invalid_input()},
      {"more than fifty slots", types::SetConcurrency{0, 51}, types::invalid_input()},
      {"memory below 32 MB", types::SetCalculationBudget{0, 31}, types::invalid_input()},
      {"memory above 2,048 MB", types::SetCalculationBudget{0, 2049}, types::invalid_input()},
      {"an asset the exchange does not list",
       with_limits([](auto& l) { l.allowed_assets = {"SOLUSDT"}; }), types::invalid_input()},
      {"more live quotes than the exchange's cap",
       with_limits([](auto& l) { l.max_live_quotes = 51; }), types::invalid_input()},
      {"a per-RFQ share above 100 percent", with_limits([](auto& l) { l.per_rfq_bps = 10'001; }),
       types::invalid_input()},
      {"apply a changed draft", types::ApplySettings{0, draft + 1}, kApplyStale},
      {"discard a changed draft", types::DiscardSettings{0, draft - 1}, kDiscardStale},
      // Checked again when applied: ETHUSDT is neither listed any more nor applied before.
      {"apply after the exchange stopped listing an asset", types::ApplySettings{0, draft},
       types::invalid_input(), [](Facts& f) { f.take_assets = {listed(fixture::kBtc)}; }},
  };
  const Facts kept = facts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.facts(facts);
    expect_refused(c.input, c.error);
    facts = kept;
    // The draft is never applied in this test, so the pool has to stay at its starting size after
    // each refusal.
    EXPECT_EQ(pool_capacity(), 20u);
    EXPECT_EQ(pool_memory(), 512u);
  }
  // The refused edits left no trace in the draft either.
  EXPECT_EQ(cached().settings_draft->settings, both);

  // With no draft at all, both name the draft as changed.
  done(types::DiscardSettings{0, draft});
  expect_refused(types::ApplySettings{0, draft}, kApplyStale);
  expect_refused(types::DiscardSettings{0, draft}, kDiscardStale);
}

TEST_F(LocalSettings, TheConfigurationIsReviewedOnlyWhenComplete) {
  apply_settings();
  const std::string id = applied_subscription();
  // A copy of a store that can be reviewed: settings applied with an asset allowed, and one
  // subscription reviewed and desired. Each row takes away one of these or adds a pending draft.
  const store::Saved complete = cached();
  const struct {
    const char* name;
    std::function<void(store::Saved&)> change;
  } cases[] = {
      {"a settings draft pending",
       [](store::Saved& s) {
         // Holds the same settings as those applied, so it is the mere presence of a draft that
         // blocks the review.
         s.settings_draft = types::SettingsDraft{s.revision, s.settings};
       }},
      {"limits never applied", [](store::Saved& s) { s.limits_chosen = false; }},
      {"no asset allowed", [](store::Saved& s) { s.settings.limits.allowed_assets.clear(); }},
      {"the subscription not desired",
       [&](store::Saved& s) { s.subscriptions.at(id).desired_enabled = false; }},
      {"the subscription never reviewed",
       [&](store::Saved& s) { s.subscriptions.at(id).reviewed.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite(c.change);
    expect_refused(types::ReviewConfiguration{}, types::invalid_input());
    // Puts the complete store back, so that the next row lacks one thing and not two.
    rewrite([&](store::Saved& s) { s = complete; });
  }

  const std::uint64_t epoch = session.epoch();
  const auto reviewed = done(types::ReviewConfiguration{});
  EXPECT_FALSE(reviewed.notice);
  // A review records which configuration was looked at and does not raise it.
  EXPECT_EQ(reviewed.configuration_revision, complete.configuration_revision);
  EXPECT_EQ(cached().reviewed_configuration, complete.configuration_revision);
  EXPECT_EQ(session.epoch(), epoch);  // nothing to publish changed

  applied_subscription();  // a configuration change: the review is due again
  EXPECT_FALSE(cached().reviewed_configuration);
  EXPECT_EQ(cached().configuration_revision, complete.configuration_revision + 1);
}

// Prepares one valid target for each action that raises the configuration, then sets the revision
// to its maximum. The preparation has to come first, since at the maximum the applies it needs
// would be refused too.
TEST_F(LocalSettings, NoActionRaisesTheConfigurationPastTheLastSafeInteger) {
  apply_settings();
  const std::string enabled = applied_subscription();
  const std::uint64_t enabled_version = cached().subscriptions.at(enabled).version;
  done(types::StageSubscription{0, std::nullopt, draft()});
  std::string pending;
  // The enabled subscription had its draft applied, so the one that still has a draft is the one
  // just staged.
  for (const auto& [id, view] : cached().subscriptions) {
    if (view.draft) pending = id;
  }
  const std::uint64_t policy_draft = done(types::StagePolicy{0, policy()}).policy.draft->version;
  done(types::ApplyPolicy{0, policy_draft});
  // A second draft beside the applied policy: the apply row needs a pending one, and the envelope
  // row an active one to anchor to.
  const std::uint64_t policy_next =
      done(types::StagePolicy{0, policy("0.02")}).policy.draft->version;
  // Leaves a settings draft for the apply row.
  done(types::SetConcurrency{0, 4});
  // A stored configuration revision never exceeds the store's revision.
  rewrite([](store::Saved& s) { s.revision = s.configuration_revision = store::kMaxRevision; });

  // These would all be accepted at a lower revision. Here the step up has no room, and each is
  // refused before it writes, latches or alters the cache.
  const struct {
    const char* name;
    types::Input input;
  } cases[] = {
      {"applySettings", types::ApplySettings{0, draft_revision()}},
      {"applySubscription",
       types::ApplySubscription{0, *cached().subscriptions.at(pending).draft_revision, pending}},
      {"disableSubscription", types::DisableSubscription{0, enabled_version, enabled}},
      {"archiveSubscription of a disabled one", types::ArchiveSubscription{0, pending}},
      {"applyPolicy", types::ApplyPolicy{0, policy_next}},
      {"setRecalibrationBounds", types::SetRecalibrationBounds{0, envelope(policy_draft)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.input, types::invalid_input());
  }
}

}  // namespace
}  // namespace lane_b::make::local_test
