/*
 * Moves subscription records in a Book through draft, review, disabling and archiving. stage and
 * set_override write a draft under a fresh revision, apply turns that draft into the reviewed
 * state, and discard_draft drops it. Callers of apply, disable and discard_draft must name the
 * revision they saw, so a change made in between is refused. apply, disable and archive also raise
 * the configuration revision and clear the reviewed one, while draft-only changes leave both
 * alone. The Change returned tells the caller which exchange operation, if any, to queue.
 */
#include "lane_b/make/subscription_lifecycle.hpp"

#include <algorithm>

#include "lane_b/make/subscriptions.hpp"
#include "lane_b/make/validate.hpp"

namespace lane_b::make::subscriptions {
namespace {

using types::ErrorCode;
using types::MakeError;
using types::RemoteState;
namespace sentence = types::sentence;

std::unexpected<MakeError> refuse(ErrorCode code, std::string_view message) {
  return std::unexpected(MakeError(code, message));
}

std::unexpected<MakeError> not_found() { return refuse(ErrorCode::notFound, sentence::kNotFound); }

// Whether an exchange operation on this subscription is in flight or of unknown outcome.
bool operation_open(const Book& book, std::string_view id) {
  return std::any_of(book.operations.begin(), book.operations.end(), [&](const auto& op) {
    // Operations of other kinds may carry the same resource id, so the kind is tested as well.
    // Unsent, confirmed and failed operations do not count as open.
    const bool subscription_op = op.kind == types::OperationKind::subscriptionUpsert ||
                                 op.kind == types::OperationKind::subscriptionDisable;
    return subscription_op && op.resource_id == id &&
           (op.phase == types::OperationPhase::inFlight ||
            op.phase == types::OperationPhase::unknown);
  });
}

// The pointer leads into a std::map node, so it stays valid when other records are inserted.
types::SubscriptionView* find(Book& book, std::string_view id) {
  auto it = book.records.find(std::string(id));
  return it == book.records.end() ? nullptr : &it->second;
}

// Must be asked before the first write of an action, because raise_configuration itself does not
// test the limit. At 2^53 - 2 one more raise passes; at 2^53 - 1 the action is refused.
bool can_raise_configuration(const Book& book) {
  return book.configuration_revision < kMaxConfigurationRevision;
}

// The review is cleared together with the increment because it was given for the earlier
// configuration number.
void raise_configuration(Book& book) {
  ++book.configuration_revision;
  book.reviewed_configuration.reset();
}

// std::unique only drops neighbouring equals, hence the sort first: ETH, BTC, ETH becomes BTC,
// ETH. Without this, a repeated symbol in the catalog would make validate_draft refuse the draft.
std::vector<std::string> ascending_distinct(std::vector<std::string> symbols) {
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

}  // namespace

Outcome stage(Book& book, const std::optional<std::string>& id, types::SubscriptionDraft draft,
              const Facts& facts, const NextRevision& next_revision, std::string_view new_id) {
  // The description is cleaned before validation, so the checks and the stored draft see the same
  // text.
  auto description = text(draft.description);
  if (!description) return std::unexpected(description.error());
  draft.description = std::move(*description);
  draft.catalog_at_stage = ascending_distinct(facts.catalog);
  if (auto checked = validate_draft(draft); !checked) return std::unexpected(checked.error());
  // Only a new record meets this limit. Archived records count too, since archive sets a flag and
  // leaves the record in the map; with 50 records the existing ones can still be staged.
  if (!id && book.records.size() >= kMaxRecords) {
    return refuse(ErrorCode::capacity, sentence::kSubscriptionLimit);
  }
  if (id) {
    const auto* record = find(book, *id);
    if (record == nullptr) return not_found();
    if (record->archived) return std::unexpected(types::invalid_input());
  } else if (new_id.empty() || book.records.contains(std::string(new_id))) {
    // A new record never replaces another one.
    return std::unexpected(types::invalid_input());
  }
  // Drawn after the checks, so a refused draft uses up no number, and before the record is
  // created, so a failing counter leaves no empty record behind.
  auto revision = next_revision();
  if (!revision) return std::unexpected(revision.error());

  types::SubscriptionView* record = nullptr;
  if (id) {
    record = find(book, *id);
  } else {
    types::SubscriptionView created;
    created.id = std::string(new_id);
    // Set only at creation; staging a later draft with another asset mode leaves it as it was.
    created.creation_asset_mode = draft.asset_mode;
    created.remote_state = RemoteState::unpublished;
    // The key is copied from created.id before created is moved from, because std::pair
    // initialises its first member before its second.
    record = &book.records.emplace(created.id, std::move(created)).first->second;
  }
  record->draft = std::move(draft);
  record->draft_revision = *revision;
  return Change{std::nullopt, record->id, 0, std::string(kStagedNotice)};
}

Outcome apply(Book& book, std::string_view id, std::uint64_t draft_version, const Facts& facts) {
  auto* record = find(book, id);
  if (record == nullptr) return not_found();
  // The revision ties the call to one exact draft: if the caller saw revision 7 and the draft was
  // staged again as 8, the call is refused.
  if (!record->draft_revision || *record->draft_revision != draft_version) {
    return refuse(ErrorCode::staleRevision, sentence::kSubscriptionDraftChanged);
  }
  if (operation_open(book, id)) return refuse(ErrorCode::unavailable, sentence::kUnavailable);
  if (!record->draft) return std::unexpected(types::invalid_input());
  if (auto checked = validate_activation(*record->draft, facts.capabilities, facts.catalog,
                                         facts.applied_assets);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (!can_raise_configuration(book)) return std::unexpected(types::invalid_input());

  // The draft's revision becomes the reviewed version. A draft staged as 7 gives version 7, and
  // disable must then be called with 7.
  record->version = draft_version;
  record->reviewed = std::move(record->draft);
  // Moving out of an optional leaves it engaged, so it needs the reset. Draft and revision go
  // together, as validate_saved treats one without the other as corrupt.
  record->draft.reset();
  record->draft_revision.reset();
  record->desired_enabled = true;
  // A record the exchange already knows is pending until the change is published; one without a
  // server id has nothing there yet.
  record->remote_state = record->server_id ? RemoteState::pending : RemoteState::unpublished;
  raise_configuration(book);
  return Change{types::OperationKind::subscriptionUpsert, record->id, record->version,
                std::string(facts.activation_available ? kReviewedNotice
                                                       : kReviewedInactiveNotice)};
}

Outcome disable(Book& book, std::string_view id, std::uint64_t subscription_version) {
  if (operation_open(book, id)) {
    return refuse(ErrorCode::unavailable, sentence::kUncertainSubscription);
  }
  auto* record = find(book, id);
  if (record == nullptr) return not_found();
  // Compared with the reviewed version, not the draft revision, so a newer staged draft does not
  // block disabling.
  if (record->version != subscription_version) {
    return refuse(ErrorCode::staleRevision, sentence::kSubscriptionChanged);
  }
  if (!can_raise_configuration(book)) return std::unexpected(types::invalid_input());

  record->desired_enabled = false;
  // Without a server id the state stays as it is, so an unpublished record can be archived right
  // after it is disabled.
  if (record->server_id) record->remote_state = RemoteState::pending;
  raise_configuration(book);
  return Change{types::OperationKind::subscriptionDisable, record->id, record->version,
                std::string(kDisabledNotice)};
}

Outcome archive(Book& book, std::string_view id) {
  auto* record = find(book, id);
  if (record == nullptr) return not_found();
  const auto remote = record->remote_state;
  // Archiving needs a record that is switched off here and whose remote state is settled as not
  // running. A published one gets there once its disable has been sent and read back.
  if (record->desired_enabled || remote == RemoteState::pending ||
      remote == RemoteState::confirmed || remote == RemoteState::uncertain) {
    return refuse(ErrorCode::unavailable, sentence::kUnavailable);
  }
  if (!can_raise_configuration(book)) return std::unexpected(types::invalid_input());

  record->archived = true;
  // A record the exchange never knew has nothing to publish, so its unsent operations go as well.
  // With a server id they are kept.
  if (!record->server_id) {
    std::erase_if(book.operations, [&](const types::OperationView& op) {
      return op.resource_id == id && op.phase == types::OperationPhase::unsent &&
             (op.kind == types::OperationKind::subscriptionUpsert ||
              op.kind == types::OperationKind::subscriptionDisable);
    });
  }
  raise_configuration(book);
  return Change{std::nullopt, record->id, record->version, std::nullopt};
}

Outcome discard_draft(Book& book, std::string_view id, std::uint64_t draft_version) {
  auto* record = find(book, id);
  if (record == nullptr) return not_found();
  if (!record->draft_revision || *record->draft_revision != draft_version) {
    return refuse(ErrorCode::staleRevision, sentence::kSubscriptionDraftDiscard);
  }
  // The reviewed filters and their version stay in force. A record that was never applied remains,
  // but with neither draft nor review.
  record->draft.reset();
  record->draft_revision.reset();
  return Change{std::nullopt, record->id, record->version, std::nullopt};
}

Outcome set_override(Book& book, std::string_view id, std::optional<types::HandlingMode> mode,
                     const NextRevision& next_revision) {
  auto* record = find(book, id);
  if (record == nullptr) return not_found();
  if (!record->draft && !record->reviewed) return std::unexpected(types::invalid_input());
  auto revision = next_revision();
  if (!revision) return std::unexpected(revision.error());

  // Builds on the pending draft if there is one, so its other edits survive, and otherwise on a
  // copy of the reviewed filters. The override takes effect only through apply, because mode_pairs
  // reads the reviewed state; an empty mode removes it.
  types::SubscriptionDraft draft = record->draft ? *record->draft : *record->reviewed;
  draft.mode_override = mode;
  record->draft = std::move(draft);
  record->draft_revision = *revision;
  return Change{std::nullopt, record->id, record->version, std::nullopt};
}

}  // namespace lane_b::make::subscriptions
