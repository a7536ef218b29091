/*
 * Takes policies through validating, staging, applying and bounding with a recalibration envelope,
 * by way of the shared local-action fixture. Staging gives a draft its own version, applying has
 * to name exactly that version, and the envelope has to be anchored to the applied one. Applying
 * and bounding each raise the configuration revision and latch once; validating and staging leave
 * the configuration alone. Refusals go through `expect_refused`, which also checks that nothing
 * was changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "local_fixture.hpp"

namespace lane_b::make::local_test {
namespace {

using types::ErrorCode;
using types::MakeError;

const std::string kContextIssue =
    "policy_context: Policy assets must be currently listed and explicitly allowed with matching "
    "source and settlement";

using LocalPolicy = LocalActions;

TEST_F(LocalPolicy, ValidationReturnsTheFirstFindingAsOneIssueAndChangesNothing) {
  // Row order matters: once BTCUSDT is allowed it stays so, which is why the row that needs it
  // missing comes first and the fitting one last.
  const struct {
    const char* name;
    bool btc_allowed;
    std::string text;
    std::vector<std::string> issues;
  } cases[] = {
      {"asset not allowed", false, policy(), {kContextIssue}},
      {"not a policy",
       false,
       "{}",
       {"policy_schema: Expected the closed policy/v1 document; unknown fields, code and "
        "non-string decimals are not allowed"}},
      {"fits", true, policy(), {}},
  };
  // Binds the store, since `cached()` below dereferences it.
  ASSERT_TRUE(send(types::Snapshot{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applying settings writes the store, so it has to happen before the bytes and the revision
    // are noted.
    if (c.btc_allowed && cached().settings.limits.allowed_assets.empty()) apply_settings();
    const std::string bytes = read_bytes(store_path());
    const std::uint64_t before = revision();
    const auto reply = act(types::ValidatePolicy{0, c.text});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->policy.validation_errors, c.issues);
    EXPECT_EQ(reply->revision, before);
    EXPECT_EQ(read_bytes(store_path()), bytes);
    EXPECT_FALSE(reply->policy.draft);
  }
  // The issues belong to that one reply.
  EXPECT_TRUE(done(types::Snapshot{}).policy.validation_errors.empty());
}

TEST_F(LocalPolicy, TheExactStagedDraftIsAppliedAndTheEnvelopeSetOnIt) {
  // Without BTCUSDT allowed, the example policy would not fit and could not be staged.
  apply_settings();
  const auto first = done(types::StagePolicy{0, policy()});
  EXPECT_EQ(first.notice, "Policy draft saved locally. Review its exact revision before applying.");
  ASSERT_TRUE(first.policy.draft);
  const std::uint64_t r1 = first.policy.draft->version;
  const auto second = done(types::StagePolicy{0, policy("0.02")});
  const std::uint64_t r2 = second.policy.draft->version;
  EXPECT_GT(r2, r1);
  // Replacing a draft touches no configuration; that happens when it is applied.
  EXPECT_EQ(second.configuration_revision, first.configuration_revision);
  expect_refused(
      types::ApplyPolicy{0, r1},
      MakeError(ErrorCode::staleRevision, "Policy draft changed. Review its exact revision."));

  // Marks the configuration as reviewed, so that applying the policy has a review to clear.
  rewrite([](store::Saved& saved) { saved.reviewed_configuration = saved.configuration_revision; });
  const std::uint64_t epoch = session.epoch();
  const auto applied = done(types::ApplyPolicy{0, r2});
  EXPECT_EQ(applied.notice,
            "Reviewed policy saved. Trading stays paused until exchange sync and explicit Resume.");
  ASSERT_TRUE(applied.policy.active);
  EXPECT_EQ(applied.policy.active->version, r2);
  EXPECT_FALSE(applied.policy.draft);
  // The policy is part of the configuration: one step up, the earlier review void, one latch.
  EXPECT_EQ(applied.configuration_revision, second.configuration_revision + 1);
  EXPECT_FALSE(cached().reviewed_configuration);
  EXPECT_EQ(session.epoch(), epoch + 1);

  // Anchored to r2, the version that has just become active.
  const auto bounded = done(types::SetRecalibrationBounds{0, envelope(r2)});
  EXPECT_FALSE(bounded.notice);
  EXPECT_TRUE(bounded.policy.recalibration_bounds_json);
  EXPECT_EQ(bounded.configuration_revision, applied.configuration_revision + 1);
  EXPECT_EQ(session.epoch(), epoch + 2);
  expect_rereads();
}

TEST_F(LocalPolicy, RefusalsAreTheGenericSentenceOrAStaleDraftAndKeepTheStore) {
  apply_settings();
  const std::uint64_t draft = done(types::StagePolicy{0, policy()}).policy.draft->version;
  // Leaves ETHUSDT as the sole listed asset, while the policy is priced on BTCUSDT.
  const auto unlisted = [](Facts& f) { f.take_assets = {listed(fixture::kEth)}; };
  const MakeError stale(ErrorCode::staleRevision,
                        "Policy draft changed. Review its exact revision.");
  // Each row breaks one condition. The last uses a sound envelope whose anchor is still a draft,
  // so there is no applied policy for it to bound.
  const struct {
    const char* name;
    types::Input input;
    MakeError error;
    std::function<void(Facts&)> facts = [](Facts&) {};
  } cases[] = {
      {"stage a text that is no policy", types::StagePolicy{0, "{}"}, types::invalid_input()},
      {"stage an asset no longer listed", types::StagePolicy{0, policy("0.02")},
       types::invalid_input(), unlisted},
      {"stage without a server time", types::StagePolicy{0, policy("0.02")}, types::invalid_input(),
       [](Facts& f) { f.server_now = 0; }},
      {"apply another revision", types::ApplyPolicy{0, draft + 1}, stale},
      {"apply a draft whose asset is no longer listed", types::ApplyPolicy{0, draft},
       types::invalid_input(), unlisted},
      {"bounds that are no envelope", types::SetRecalibrationBounds{0, "{}"},
       types::invalid_input()},
      {"bounds without a reviewed policy", types::SetRecalibrationBounds{0, envelope(draft)},
       types::invalid_input()},
  };
  // Rows edit the fixture's own facts, which `act` sends; restoring them keeps one row's change
  // out of the next.
  const Facts kept = facts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.facts(facts);
    expect_refused(c.input, c.error);
    facts = kept;
  }
  EXPECT_EQ(cached().policy.draft->version, draft);  // the earlier draft stays
  // The same draft applies once the facts are back, so the refusals above came from the facts and
  // did not spoil it.
  done(types::ApplyPolicy{0, draft});
  expect_refused(types::ApplyPolicy{0, draft}, stale);  // applied: no draft is left
}

}  // namespace
}  // namespace lane_b::make::local_test
