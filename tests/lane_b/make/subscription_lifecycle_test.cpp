/*
 * Follows a subscription through its life in an in-memory Book: stage() stores a draft under a new
 * revision, apply() turns it into the reviewed version, disable() and archive() retire it, while
 * set_override() and discard_draft() act on the draft. Most steps name the revision or version
 * they expect, so an outdated request is refused. The Lifecycle fixture holds the book, the facts
 * and a counter that starts at 40, which is why the first staged draft has revision 41. refused()
 * compares both the code and the sentence.
 */
#include "lane_b/make/subscription_lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::subscriptions {
namespace {

using types::ErrorCode;
using types::HandlingMode;
using types::MakeError;
using types::RemoteState;
using types::SubscriptionDraft;

SubscriptionDraft draft() {
  return util::json::decode_text<SubscriptionDraft>(fixture::kDraft).value();
}

Facts facts() {
  Facts f;
  // Unsorted and with a repeat on purpose: staging must store the catalog sorted and without
  // duplicates.
  f.catalog = {"ETHUSDT", "BTCUSDT", "BTCUSDT"};
  f.activation_available = true;
  exchange::custom::Capabilities capabilities;
  capabilities.allowed_block_kinds = {exchange::custom::BlockKind::digital,
                                      exchange::custom::BlockKind::call_spread};
  capabilities.min_horizon_ms = 900'000;
  capabilities.max_horizon_ms = 2'592'000'000;
  capabilities.max_payout_usd = "1000";
  f.capabilities = capabilities;
  // Applying the fixture draft depends on this entry; with the list empty, apply() refuses it as
  // invalid input.
  f.applied_assets = {"BTCUSDT"};
  return f;
}

class Lifecycle : public ::testing::Test {
 protected:
  NextRevision counter() {
    // Increments first, so counter_ is always the number handed out last and can be passed on as
    // the expected revision. The lambda holds `this` and must not outlive the fixture.
    return [this]() -> std::expected<std::uint64_t, MakeError> { return ++counter_; };
  }
  // Stages the fixture draft into a new record `id` and applies it.
  void applied_record(const std::string& id = "s1") {
    ASSERT_TRUE(stage(book_, std::nullopt, draft(), facts_, counter(), id));
    // counter_ equals the new draft's revision because stage() drew one number just before. An
    // ASSERT that fails here leaves this helper only, and the calling test continues.
    ASSERT_TRUE(apply(book_, id, counter_, facts_));
  }
  static void refused(const Outcome& outcome, ErrorCode code, std::string_view message) {
    // Must stop before the next line, since calling error() on an expected that holds a value is
    // undefined.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), MakeError(code, message));
  }

  Book book_;
  Facts facts_ = facts();
  std::uint64_t counter_ = 40;
};

TEST_F(Lifecycle, StagingCreatesARecordWithANormalisedDraft) {
  SubscriptionDraft staged = draft();
  staged.description = "\n  BTC digitals  \n\n";
  staged.asset_mode = assets::AllowedAssetMode::selected;
  // Whatever the caller puts here is overwritten: the record keeps the catalog from the facts as
  // it stood at staging.
  staged.catalog_at_stage = std::vector<std::string>{"ignored"};
  const auto outcome = stage(book_, std::nullopt, staged, facts_, counter(), "s1");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->notice, std::string(kStagedNotice));
  const auto& record = book_.records.at("s1");
  EXPECT_EQ(record.draft_revision, 41u);
  EXPECT_EQ(record.draft->description, "BTC digitals");
  EXPECT_EQ(record.draft->catalog_at_stage, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(record.creation_asset_mode, assets::AllowedAssetMode::selected);
  // Version 0 means that nothing has been applied yet. The draft's revision is kept apart from it
  // and becomes the version on apply().
  EXPECT_EQ(record.version, 0u);
  EXPECT_FALSE(record.desired_enabled || record.archived || record.reviewed || record.server_id);
  EXPECT_EQ(record.remote_state, RemoteState::unpublished);
}

TEST_F(Lifecycle, StagingRefusalsInOrderChangeNothing) {
  applied_record();
  book_.records.at("s1").archived = true;
  const Book before = book_;
  SubscriptionDraft blank = draft();
  blank.description = " \n ";
  SubscriptionDraft broken = draft();
  broken.filters.assets.clear();
  // The draft is faulty and the id unknown at once. invalidInput wins, so the draft is checked
  // before the record is looked up; a good draft with the same id gives notFound.
  refused(stage(book_, std::string("nope"), blank, facts_, counter(), "x"), ErrorCode::invalidInput,
          types::sentence::kInvalidInput);
  refused(stage(book_, std::string("nope"), broken, facts_, counter(), "x"),
          ErrorCode::invalidInput, types::sentence::kInvalidInput);
  refused(stage(book_, std::string("nope"), draft(), facts_, counter(), "x"), ErrorCode::notFound,
          types::sentence::kNotFound);
  refused(stage(book_, std::string("s1"), draft(), facts_, counter(), "x"), ErrorCode::invalidInput,
          types::sentence::kInvalidInput);
  // A 51st record is refused even when every other record is archived.
  for (int i = 0; i < 49; ++i) book_.records["z" + std::to_string(i)].archived = true;
  // "s1" and the 49 added records make 50, so the next new one would be the 51st.
  const Book full = book_;
  refused(stage(book_, std::nullopt, draft(), facts_, counter(), "x"), ErrorCode::capacity,
          types::sentence::kSubscriptionLimit);
  EXPECT_EQ(book_, full);
  // Back to a single record, so that the limit cannot answer before the failing counter is
  // reached.
  book_ = before;
  // A counter failure refuses the action with its own error.
  const NextRevision broken_counter = []() -> std::expected<std::uint64_t, MakeError> {
    return std::unexpected(MakeError(ErrorCode::storageUnavailable, types::sentence::kStorageUnavailable));
  };
  refused(stage(book_, std::nullopt, draft(), facts_, broken_counter, "x"),
          ErrorCode::storageUnavailable, types::sentence::kStorageUnavailable);
  EXPECT_EQ(book_, before);
}

TEST_F(Lifecycle, ApplyingReviewsTheDraftAndRaisesTheConfiguration) {
  ASSERT_TRUE(stage(book_, std::nullopt, draft(), facts_, counter(), "s1"));
  // Set to a value so that its clearing by apply() can be seen: a newly applied draft makes the
  // earlier review of the configuration obsolete.
  book_.reviewed_configuration = 0;
  // The draft has revision 41, so 40 stands for a request based on an older draft.
  refused(apply(book_, "s1", 40, facts_), ErrorCode::staleRevision,
          types::sentence::kSubscriptionDraftChanged);
  refused(apply(book_, "s2", 41, facts_), ErrorCode::notFound, types::sentence::kNotFound);
  // Without the exchange's capabilities a draft cannot be judged, which is reported as unavailable
  // and not as a fault of the draft.
  Facts unknown = facts_;
  unknown.capabilities.reset();
  refused(apply(book_, "s1", 41, unknown), ErrorCode::unavailable, types::sentence::kUnavailable);
  Facts not_allowed = facts_;
  not_allowed.applied_assets.clear();
  refused(apply(book_, "s1", 41, not_allowed), ErrorCode::invalidInput, types::sentence::kInvalidInput);

  const auto outcome = apply(book_, "s1", 41, facts_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->operation, types::OperationKind::subscriptionUpsert);
  EXPECT_EQ(outcome->reviewed_version, 41u);
  EXPECT_EQ(outcome->notice, std::string(kReviewedNotice));
  const auto& record = book_.records.at("s1");
  EXPECT_EQ(record.version, 41u);
  EXPECT_TRUE(record.reviewed && !record.draft && !record.draft_revision && record.desired_enabled);
  EXPECT_EQ(record.remote_state, RemoteState::unpublished);
  EXPECT_EQ(book_.configuration_revision, 1u);
  EXPECT_EQ(book_.reviewed_configuration, std::nullopt);

  // Re-applying a later draft while an operation on it is in flight is refused.
  book_.records.at("s1").server_id = "srv-1";
  // Creates a draft with revision 42 out of the reviewed one, giving apply() something new to work
  // on.
  ASSERT_TRUE(set_override(book_, "s1", HandlingMode::automatic, counter()));
  book_.operations.push_back({"o1", "k", types::OperationKind::subscriptionUpsert, "s1", 41,
                              types::OperationPhase::inFlight});
  refused(apply(book_, "s1", 42, facts_), ErrorCode::unavailable, types::sentence::kUnavailable);
  book_.operations.back().phase = types::OperationPhase::confirmed;
  Facts inactive = facts_;
  // Missing activation does not prevent the review; it only changes the notice.
  inactive.activation_available = false;
  const auto second = apply(book_, "s1", 42, inactive);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->notice, std::string(kReviewedInactiveNotice));
  EXPECT_EQ(book_.records.at("s1").remote_state, RemoteState::pending);
  EXPECT_EQ(book_.records.at("s1").reviewed->mode_override, HandlingMode::automatic);

  // apply() raises this number by one, so at the maximum it refuses rather than going past it.
  book_.configuration_revision = kMaxConfigurationRevision;
  ASSERT_TRUE(set_override(book_, "s1", std::nullopt, counter()));
  refused(apply(book_, "s1", counter_, facts_), ErrorCode::invalidInput, types::sentence::kInvalidInput);
}

TEST_F(Lifecycle, DisablingAndArchiving) {
  applied_record();
  auto& record = book_.records.at("s1");
  // The applied version is 41, so 3 is outdated. The archive() below fails for another reason: the
  // record is still enabled.
  refused(disable(book_, "s1", 3), ErrorCode::staleRevision, types::sentence::kSubscriptionChanged);
  refused(archive(book_, "s1"), ErrorCode::unavailable, types::sentence::kUnavailable);
  // An operation with an unknown outcome blocks disabling, with a sentence of its own, because the
  // exchange may or may not have acted on it. Once it is unsent, it no longer stands in the way.
  book_.operations.push_back({"o1", "k", types::OperationKind::subscriptionUpsert, "s1", 41,
                              types::OperationPhase::unknown});
  refused(disable(book_, "s1", 41), ErrorCode::unavailable, types::sentence::kUncertainSubscription);
  book_.operations.back().phase = types::OperationPhase::unsent;

  // Never published: disabling keeps the remote state, and archiving drops the unsent operation.
  const auto disabled = disable(book_, "s1", 41);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->operation, types::OperationKind::subscriptionDisable);
  EXPECT_EQ(disabled->notice, std::string(kDisabledNotice));
  EXPECT_FALSE(record.desired_enabled);
  EXPECT_EQ(record.remote_state, RemoteState::unpublished);
  // Applying, disabling and archiving each raise the configuration by one: 1, 2 and then 3 below.
  EXPECT_EQ(book_.configuration_revision, 2u);
  ASSERT_TRUE(archive(book_, "s1"));
  // Archiving marks the record and keeps it in the book, so the reference stays usable and the id
  // stays taken.
  EXPECT_TRUE(record.archived);
  EXPECT_TRUE(book_.operations.empty());
  EXPECT_EQ(book_.configuration_revision, 3u);
  refused(stage(book_, std::string("s1"), draft(), facts_, counter(), "x"),
          ErrorCode::invalidInput, types::sentence::kInvalidInput);

  // Published: disabling makes it pending, and archiving waits for the exchange's read-back.
  // A new record never takes the id of an existing one.
  refused(stage(book_, std::nullopt, draft(), facts_, counter(), "s1"), ErrorCode::invalidInput,
          types::sentence::kInvalidInput);
  EXPECT_TRUE(book_.records.at("s1").archived);
  applied_record("s2");
  auto& published = book_.records.at("s2");
  // Set by hand to what a published and confirmed subscription looks like.
  published.server_id = "srv-1";
  published.remote_state = RemoteState::confirmed;
  ASSERT_TRUE(disable(book_, "s2", published.version));
  EXPECT_EQ(published.remote_state, RemoteState::pending);
  refused(archive(book_, "s2"), ErrorCode::unavailable, types::sentence::kUnavailable);
  // Plays the exchange's read-back, the step that archive() was waiting for.
  published.remote_state = RemoteState::disabled;
  EXPECT_TRUE(archive(book_, "s2"));
}

TEST_F(Lifecycle, DiscardingAndOverriding) {
  refused(set_override(book_, "s1", HandlingMode::automatic, counter()), ErrorCode::notFound,
          types::sentence::kNotFound);
  // A record with neither a draft nor a reviewed version: an override has nothing to copy from and
  // is refused as invalid.
  book_.records["bare"].id = "bare";
  refused(set_override(book_, "bare", HandlingMode::automatic, counter()),
          ErrorCode::invalidInput, types::sentence::kInvalidInput);

  applied_record();
  // With only a reviewed draft, an override makes a new draft under a new revision.
  ASSERT_TRUE(set_override(book_, "s1", HandlingMode::automatic, counter()));
  auto& record = book_.records.at("s1");
  EXPECT_EQ(record.draft_revision, counter_);
  EXPECT_EQ(record.draft->mode_override, HandlingMode::automatic);
  // The reviewed version stays as it was; the override takes effect there only once its draft is
  // applied.
  EXPECT_EQ(record.reviewed->mode_override, std::nullopt);

  // The draft has revision 42 after one stage and one override, so 41 is refused as stale.
  refused(discard_draft(book_, "s1", counter_ - 1), ErrorCode::staleRevision,
          types::sentence::kSubscriptionDraftDiscard);
  ASSERT_TRUE(discard_draft(book_, "s1", counter_));
  EXPECT_FALSE(record.draft || record.draft_revision);
  // With the draft gone no revision can match, so repeating the same discard is reported as stale
  // and not as a success.
  refused(discard_draft(book_, "s1", counter_), ErrorCode::staleRevision,
          types::sentence::kSubscriptionDraftDiscard);
}

}  // namespace
}  // namespace lane_b::make::subscriptions
