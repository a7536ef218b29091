/*
 * Drives the local subscription actions of a session through the fixture and checks three things
 * after them: the snapshot an action returns, the cached store behind it, and the refusals.
 * Staging puts a draft on a record, applying turns that draft into the reviewed configuration, and
 * disabling and archiving take the record out of use again. Actions name the draft or version they
 * mean by its revision, so most tests read the current revision just before acting. States that
 * these actions do not produce here, such as a server id or an unknown outcome, are put straight
 * into the store with rewrite().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_fixture.hpp"

namespace lane_b::make::local_test {
namespace {

using types::ErrorCode;
using types::HandlingMode;
using types::MakeError;
using types::OperationKind;
using types::OperationPhase;
using types::RemoteState;

namespace sentence = types::sentence;

// Returns a reference into the snapshot, so the snapshot must be a named variable that outlives
// it; calling this on a temporary and keeping the result would leave it dangling. A missing id
// throws, which fails the running test instead of handing back an empty record.
const types::SubscriptionView& record(const types::MakeSnapshot& snapshot, const std::string& id) {
  for (const auto& view : snapshot.subscriptions) {
    if (view.id == id) return view;
  }
  throw std::runtime_error("no subscription " + id);
}

class LocalSubscriptions : public LocalActions {
 protected:
  // A new record with a pending draft; its id.
  std::string staged(std::optional<HandlingMode> mode = std::nullopt) {
    // This is a copy, so staging does not change it. With nothing bound yet an empty map stands
    // in, and whatever id appears afterwards counts as new.
    const auto before = session.shared().bound ? cached().subscriptions : types::Subscriptions{};
    done(types::StageSubscription{0, std::nullopt, draft(mode)});
    // The new id is found by comparing the records before and after, because the session chooses
    // it when the action carries none.
    for (const auto& [id, view] : cached().subscriptions) {
      if (!before.contains(id)) return id;
    }
    // The fatal assertions of GoogleTest need a void function, so this one records a plain failure
    // and returns an empty id.
    ADD_FAILURE() << "nothing staged";
    return {};
  }
  // Gives 0 for a record without a draft and throws for an id that is not stored. Read it again
  // after each staging, since a new draft takes a new revision.
  std::uint64_t draft_revision(const std::string& id) {
    return cached().subscriptions.at(id).draft_revision.value_or(0);
  }
};

// Follows one record through its whole life. The draft is staged twice, as r1 and then r2, and
// from there only r2 is accepted: to apply the draft and later to disable the applied version.
TEST_F(LocalSubscriptions, ADraftIsStagedAppliedDisabledAndArchivedByItsExactRevisions) {
  apply_settings();
  const auto first = done(types::StageSubscription{0, std::nullopt, draft()});
  EXPECT_EQ(first.notice, "Subscription draft saved locally. Review its filters before applying.");
  ASSERT_EQ(first.subscriptions.size(), 1u);
  const std::string id = first.subscriptions[0].id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.subscriptions[0].draft->catalog_at_stage,
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  // The baseline for the rest of the test: applying makes it +1, disabling +2 and archiving +3,
  // while staging leaves it alone.
  const std::uint64_t configuration = first.configuration_revision;

  // Passing the id replaces the draft inside the same record and gives it a higher revision, so r1
  // no longer names anything that can be applied.
  const auto second = done(types::StageSubscription{0, id, draft(HandlingMode::automatic)});
  const std::uint64_t r1 = *first.subscriptions[0].draft_revision;
  const std::uint64_t r2 = *record(second, id).draft_revision;
  EXPECT_GT(r2, r1);
  EXPECT_EQ(second.configuration_revision, configuration);  // staging changes no configuration
  // Refusing the older revision keeps a caller from applying a draft that was replaced after they
  // looked at it.
  expect_refused(types::ApplySubscription{0, r1, id},
                 MakeError(ErrorCode::staleRevision, sentence::kSubscriptionDraftChanged));

  const std::uint64_t epoch = session.epoch();
  const auto applied = done(types::ApplySubscription{0, r2, id});
  EXPECT_EQ(applied.notice, "Subscription reviewed locally.");
  const auto& reviewed = record(applied, id);
  // The applied draft's revision becomes the record's version, which is why r2 is also the number
  // that disables it below.
  EXPECT_EQ(reviewed.version, r2);
  EXPECT_FALSE(reviewed.draft || reviewed.draft_revision);
  EXPECT_EQ(reviewed.reviewed->mode_override, HandlingMode::automatic);
  EXPECT_TRUE(reviewed.desired_enabled);
  EXPECT_EQ(reviewed.remote_state, RemoteState::unpublished);
  EXPECT_EQ(applied.configuration_revision, configuration + 1);
  EXPECT_EQ(session.epoch(), epoch + 1);  // a configuration change latches
  ASSERT_EQ(applied.operations.size(), 1u);
  EXPECT_EQ(applied.operations[0].kind, OperationKind::subscriptionUpsert);
  EXPECT_EQ(applied.operations[0].resource_id, id);
  EXPECT_EQ(applied.operations[0].reviewed_version, r2);
  EXPECT_EQ(applied.operations[0].phase, OperationPhase::unsent);
  // The stored operation carries the full configuration to send, next to the view that the
  // snapshot shows. It is asserted first because the next line dereferences it.
  ASSERT_TRUE(cached().operations[0].subscription);
  EXPECT_EQ(*cached().operations[0].subscription, *reviewed.reviewed);

  // The version to disable by is the draft revision that was applied.
  expect_refused(types::DisableSubscription{0, r1, id},
                 MakeError(ErrorCode::staleRevision, sentence::kSubscriptionChanged));
  // An enabled record cannot be archived; it has to be disabled first, as the following steps do.
  expect_refused(types::ArchiveSubscription{0, id},
                 MakeError(ErrorCode::unavailable, sentence::kUnavailable));
  const auto disabled = done(types::DisableSubscription{0, r2, id});
  EXPECT_EQ(disabled.notice,
            "Disabled locally. This did not send a server disable or withdraw any "
            "quote.");
  EXPECT_FALSE(record(disabled, id).desired_enabled);
  EXPECT_EQ(record(disabled, id).remote_state, RemoteState::unpublished);
  ASSERT_EQ(disabled.operations.size(), 1u);  // the unsent upsert gave way
  EXPECT_EQ(disabled.operations[0].kind, OperationKind::subscriptionDisable);
  EXPECT_EQ(disabled.configuration_revision, configuration + 2);

  const auto archived = done(types::ArchiveSubscription{0, id});
  EXPECT_FALSE(archived.notice);
  EXPECT_TRUE(record(archived, id).archived);
  EXPECT_TRUE(archived.operations.empty());  // never published: its unsent operations go
  EXPECT_EQ(archived.configuration_revision, configuration + 3);
  // Archiving is final for drafts: the id still exists, so the refusal is invalid input and not
  // "not found".
  expect_refused(types::StageSubscription{0, id, draft()}, types::invalid_input());
}

// Two independent inputs are varied: whether the exchange allows quoting changes only the notice,
// and whether the record has a server id changes only the remote state.
TEST_F(LocalSubscriptions, ApplyingTellsWhetherTheExchangeTakesItAndMarksAPublishedOnePending) {
  apply_settings();
  const struct {
    const char* name;
    bool make_allowed;
    std::optional<std::string> server_id;
    std::string notice;
    RemoteState remote;
  } cases[] = {
      {"quoting open", true, std::nullopt, "Subscription reviewed locally.",
       RemoteState::unpublished},
      {"quoting closed", false, std::nullopt,
       "Subscription reviewed locally. Exchange activation is not available yet.",
       RemoteState::unpublished},
      {"published before", true, "srv-1", "Subscription reviewed locally.", RemoteState::pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts.capabilities->make_allowed = c.make_allowed;
    const std::string id = staged();
    // The server id is written into the store by hand, to make the record look published before
    // its draft is applied.
    rewrite([&](store::Saved& saved) { saved.subscriptions.at(id).server_id = c.server_id; });
    const auto applied = done(types::ApplySubscription{0, draft_revision(id), id});
    EXPECT_EQ(applied.notice, c.notice);
    EXPECT_EQ(record(applied, id).remote_state, c.remote);
  }
}

// Prepares one record for each state that can be refused: enabled, pending with a draft, bare with
// neither draft nor reviewed configuration, archived, and uncertain with an operation of unknown
// outcome.
TEST_F(LocalSubscriptions, RefusalsNameTheirCauseAndKeepTheStore) {
  apply_settings();
  const std::string enabled = applied_subscription();
  const std::uint64_t enabled_version = cached().subscriptions.at(enabled).version;
  const std::string pending = staged();
  const std::string bare = staged();
  done(types::DiscardSubscriptionDraft{0, bare, draft_revision(bare)});
  const std::string archived = staged();
  done(types::DiscardSubscriptionDraft{0, archived, draft_revision(archived)});
  done(types::ArchiveSubscription{0, archived});
  // Applied, then staged again, its upsert's outcome unknown.
  const std::string uncertain = applied_subscription();
  done(types::StageSubscription{0, uncertain, draft()});
  // The phase is set on the operations of this one record, so the other records stay free of
  // uncertainty and are refused for their own reasons.
  rewrite([&](store::Saved& saved) {
    for (auto& operation : saved.operations) {
      if (operation.view.resource_id == uncertain) operation.view.phase = OperationPhase::unknown;
    }
  });
  // Has the 32-digit form of a real id but belongs to no record, so the lookup is what fails.
  const std::string nobody(32, '0');
  auto blank = draft();
  blank.description = " \n\t ";

  const MakeError not_found(ErrorCode::notFound, sentence::kNotFound);
  const MakeError unavailable(ErrorCode::unavailable, sentence::kUnavailable);
  // The revisions in the table are read once, while it is built. They stay right for the later
  // cases only because a refused action leaves the drafts alone. The disable case with version 999
  // is wrong in two ways and shows that the uncertain operation is reported ahead of the stale
  // version.
  const struct {
    const char* name;
    types::Input input;
    MakeError error;
    std::function<void(Facts&)> facts = [](Facts&) {};
  } cases[] = {
      {"stage into an unknown id", types::StageSubscription{0, nobody, draft()}, not_found},
      {"stage into an archived one", types::StageSubscription{0, archived, draft()},
       types::invalid_input()},
      {"stage a blank description", types::StageSubscription{0, std::nullopt, blank},
       types::invalid_input()},
      {"apply an unknown id", types::ApplySubscription{0, 1, nobody}, not_found},
      {"apply without a draft", types::ApplySubscription{0, enabled_version, enabled},
       MakeError(ErrorCode::staleRevision, sentence::kSubscriptionDraftChanged)},
      {"apply over an uncertain operation",
       types::ApplySubscription{0, draft_revision(uncertain), uncertain}, unavailable},
      {"apply without capabilities", types::ApplySubscription{0, draft_revision(pending), pending},
       unavailable, [](Facts& f) { f.capabilities.reset(); }},
      {"disable with an uncertain operation and a wrong version",
       types::DisableSubscription{0, 999, uncertain},
       MakeError(ErrorCode::unavailable, sentence::kUncertainSubscription)},
      {"disable an unknown id", types::DisableSubscription{0, 0, nobody}, not_found},
      {"disable a changed version", types::DisableSubscription{0, enabled_version + 1, enabled},
       MakeError(ErrorCode::staleRevision, sentence::kSubscriptionChanged)},
      {"archive an enabled one", types::ArchiveSubscription{0, enabled}, unavailable},
      {"archive an unknown id", types::ArchiveSubscription{0, nobody}, not_found},
      {"discard a draft that is not there", types::DiscardSubscriptionDraft{0, bare, 0},
       MakeError(ErrorCode::staleRevision, sentence::kSubscriptionDraftDiscard)},
      {"discard a changed draft",
       types::DiscardSubscriptionDraft{0, pending, draft_revision(pending) - 1},
       MakeError(ErrorCode::staleRevision, sentence::kSubscriptionDraftDiscard)},
      {"override with nothing to override",
       types::SetSubscriptionOverride{0, bare, HandlingMode::automatic}, types::invalid_input()},
      {"override an unknown id", types::SetSubscriptionOverride{0, nobody, std::nullopt},
       not_found},
  };
  // Restored after each case, so that the capabilities removed for one do not cause the refusals
  // of those after it.
  const Facts kept = facts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.facts(facts);
    expect_refused(c.input, c.error);
    facts = kept;
  }
}

// The limit is on records and not on drafts, so at 50 a new record is refused while staging into
// an existing one still works.
TEST_F(LocalSubscriptions, FiftyRecordsFillTheStoreButAStoredOneStillTakesDrafts) {
  const std::string first = staged();
  rewrite([&](store::Saved& saved) {
    const types::SubscriptionView model = saved.subscriptions.at(first);
    // The loop is bounded by the size of the map and not by n, so an id that was already present
    // would just be skipped. Starting from the one staged record it adds 49 copies, with n from 1
    // to 49, and the seven multiples of 7 among them are archived.
    for (int n = 1; saved.subscriptions.size() < 50; ++n) {
      // Room for 32 hex digits and the terminating null; the zero padding gives each number the
      // length of a real id.
      char id[33];
      std::snprintf(id, sizeof id, "%032x", n);
      types::SubscriptionView copy = model;
      copy.id = id;
      copy.archived = n % 7 == 0;  // archived records count as well
      saved.subscriptions.emplace(copy.id, copy);
    }
  });
  ASSERT_EQ(cached().subscriptions.size(), 50u);
  expect_refused(types::StageSubscription{0, std::nullopt, draft()},
                 MakeError(ErrorCode::capacity, "The local subscription limit is reached."));
  const std::uint64_t before = draft_revision(first);
  done(types::StageSubscription{0, first, draft(HandlingMode::approveQuotes)});
  EXPECT_GT(draft_revision(first), before);
  EXPECT_EQ(cached().subscriptions.size(), 50u);
}

// Applying and disabling each record a new operation, so both must be refused when 200 are already
// stored.
TEST_F(LocalSubscriptions, AFullActionRecordRefusesWhatWouldAddToItAndSavesNothing) {
  apply_settings();
  const std::string enabled = applied_subscription();
  const std::string pending = staged();
  rewrite([&](store::Saved& saved) {
    // Its own unsent upsert gives way to the new operation, so only the others count.
    store::remove_unsent(saved, enabled);
    for (int n = 1; saved.operations.size() < 200; ++n) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", n);
      store::Operation settled;
      // These belong to a record id that neither action touches and are already confirmed, so
      // nothing in them can give way and they still count toward the limit.
      settled.view = types::OperationView{id, std::to_string(n), OperationKind::subscriptionUpsert,
                                          std::string(32, 'f'), 1, OperationPhase::confirmed};
      saved.operations.push_back(settled);
    }
  });
  const MakeError full(ErrorCode::capacity,
                       "The saved action record is full. Check exchange status before continuing.");
  expect_refused(types::ApplySubscription{0, draft_revision(pending), pending}, full);
  expect_refused(
      types::DisableSubscription{0, cached().subscriptions.at(enabled).version, enabled}, full);
}

// An override never edits the reviewed configuration. It copies the pending draft if there is one,
// or else the reviewed configuration, changes the mode and stages the result.
TEST_F(LocalSubscriptions, AnOverrideIsANewDraftOfThePendingOrReviewedConfiguration) {
  apply_settings();
  const std::string id = applied_subscription(HandlingMode::approveQuotes);
  const std::uint64_t configuration = cached().configuration_revision;

  // Only a reviewed configuration: the override starts a draft from it.
  const auto from_reviewed = done(types::SetSubscriptionOverride{0, id, HandlingMode::automatic});
  EXPECT_FALSE(from_reviewed.notice);
  const auto& first = record(from_reviewed, id);
  ASSERT_TRUE(first.draft && first.reviewed);
  EXPECT_EQ(first.draft->mode_override, HandlingMode::automatic);
  EXPECT_EQ(first.reviewed->mode_override, HandlingMode::approveQuotes);  // not in effect yet

  // A pending draft with other filters: they stay, only the override goes, under a new revision.
  auto wider = draft(HandlingMode::automatic);
  // 172,800,000 ms is 48 hours. The value sets this draft's filters apart from the reviewed ones,
  // so the check below can tell which of the two the override started from.
  wider.filters.max_expiry_ms = 172'800'000;
  done(types::StageSubscription{0, id, wider});
  // Read before the override, which replaces the draft and its revision.
  const std::uint64_t staged_revision = draft_revision(id);
  const auto cleared = done(types::SetSubscriptionOverride{0, id, std::nullopt});
  const auto& second = record(cleared, id);
  EXPECT_GT(*second.draft_revision, staged_revision);
  EXPECT_EQ(second.draft->filters, wider.filters);
  EXPECT_FALSE(second.draft->mode_override);
  // Both overrides and the staging between them only touched drafts, so the revision is still the
  // one read after applying.
  EXPECT_EQ(cleared.configuration_revision, configuration);
  expect_rereads();
}

}  // namespace
}  // namespace lane_b::make::local_test
