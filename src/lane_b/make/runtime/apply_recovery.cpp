// Bringing the local Make store in line with a completed recovery: the RFQs the exchange no longer
// lists as open are closed, then operations, subscriptions and the inbox follow the journal and
// the recovery snapshot, saved under a new revision.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "exchange/custom/rfq_status.hpp"
#include "exchange/custom/status.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/recovery/snapshot.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {

namespace apply_recovery_detail {

using exchange::custom::RequestStatus;
using types::ErrorCode;
using types::MakeError;

// Merges the controller's journal and the exchange's recovery snapshot into a copy of the bound
// store. Session::apply_recovery() holds bound_lock and the journal lock while take_phases(),
// take_subscription_states() and take_quotes() run in that order, since the second needs server
// ids the first may learn. The copy replaces the bound store only after it was saved, so a failure
// on the way leaves memory unchanged. Session::close_after_recovery() is a separate step that
// closes single RFQs through close_rfq(). The subscription states and `restored` items set here
// are what Session::resume_explicit() later judges and releases.
const exchange::custom::maker::Entry* entry_of(const recovery::Snapshot& snapshot,
                                               std::string_view rfq_id) {
  for (const auto& entry : snapshot.entries) {
    if (entry.offer.rfq_id == rfq_id) return &entry;
  }
  return nullptr;
}

// Shared by the closing step, the choice of offers and the inbox update, so the three agree on
// which requests have ended.
bool still_open(RequestStatus status) { return !exchange::custom::is_terminal(status); }

// The closing reason of an ending status: the status's own name.
std::string closure_reason(RequestStatus status) {
  return std::string(exchange::custom::json_enum(util::json::Tag<RequestStatus>{}).text(status));
}

// Whether the exchange's subscription carries exactly what this record publishes: its reviewed
// description and filters, and whether it is wanted enabled.
bool published_as(const types::SubscriptionView& local,
                  const exchange::custom::maker::Subscription& remote) {
  // A record without a reviewed draft has nothing to compare with and never counts as published,
  // which leaves its state `uncertain`.
  if (!local.reviewed) return false;
  const types::SubscriptionDraft& draft = *local.reviewed;
  const types::SubscriptionFilters& f = draft.filters;
  const exchange::custom::maker::Filters& r = remote.filters;
  return local.desired_enabled == remote.enabled && draft.description == r.description &&
         f.assets == r.assets && f.allow_combinations == r.allow_combinations &&
         f.block_kinds == r.block_kinds && f.min_expiry_ms == r.min_expiry_ms &&
         f.max_expiry_ms == r.max_expiry_ms && f.max_payout_usd == r.max_payout_usd &&
         f.rfqs_per_second == r.rfqs_per_second;
}

// `accepted` becomes accepted_pending: the exchange has accepted the request this quote belongs
// to. Missing bands turn into an empty list.
types::MakeQuote quote_of(const exchange::custom::maker::Quote& quote, bool accepted) {
  types::MakeQuote out;
  out.accepted_pending = accepted;
  out.published_at = quote.updated_at;
  out.quote_id = quote.quote_id;
  out.version = quote.version;
  out.premium_usd = quote.premium_usd;
  out.valid_until = quote.valid_until;
  out.bands = quote.bands.value_or(std::vector<exchange::custom::Band>{});
  out.status = std::string(
      exchange::custom::json_enum(util::json::Tag<exchange::custom::QuoteStatus>{}).text(quote.status));
  return out;
}

// The journal's settled phases and exchange ids copied into the store's operations, matched by
// the idempotency key each operation was sent under. An uncertain operation that the journal
// never recorded cannot have left (the mutation is journaled before it is sent): it is unsent.
void take_phases(store::Saved& copy, const journal::Journal& journal) {
  for (store::Operation& operation : copy.operations) {
    // The key is the decimal text of the update id, so mutation 42 belongs to the operation whose
    // key is "42".
    const auto found = std::ranges::find_if(journal.mutations(), [&](const journal::Mutation& m) {
      return std::to_string(m.update_id) == operation.view.client_idempotency_key;
    });
    if (found == journal.mutations().end()) {
      // Other phases of an operation missing from the journal are kept; only these two leave its
      // outcome open.
      if (operation.view.phase == types::OperationPhase::inFlight ||
          operation.view.phase == types::OperationPhase::unknown) {
        operation.view.phase = types::OperationPhase::unsent;
      }
      continue;
    }
    // For a recorded operation the journal's phase replaces the stored one, whatever that was.
    operation.view.phase = found->phase;
    // A mutation may have no receipt, or one that names no subscription; the phase is then the
    // only thing taken from it.
    if (!found->receipt || !found->receipt->is_object()) continue;
    const auto id = found->receipt->find("subscription_id");
    if (id == found->receipt->end() || !id->is_string()) continue;
    // The exchange's id is stored on the local record the operation worked on.
    // take_subscription_states() searches by this id, so it has to run afterwards.
    if (const auto it = copy.subscriptions.find(operation.view.resource_id);
        it != copy.subscriptions.end()) {
      it->second.server_id = id->get<std::string>();
    }
  }
}

void take_subscription_states(store::Saved& copy, const recovery::Snapshot& snapshot) {
  using types::RemoteState;
  for (auto& [id, subscription] : copy.subscriptions) {
    // `uncertain` is the starting point and remains when the exchange does not list the
    // subscription or lists it with other contents. For example, a local payout limit of 500
    // against 400 on the exchange stays `uncertain`, and a Resume is refused while that
    // subscription is wanted and unarchived.
    subscription.remote_state = RemoteState::uncertain;
    if (!subscription.server_id) {
      subscription.remote_state = RemoteState::unpublished;
      continue;
    }
    const auto remote = std::ranges::find(snapshot.subscriptions, *subscription.server_id,
                                          &exchange::custom::maker::Subscription::subscription_id);
    if (remote == snapshot.subscriptions.end() || !published_as(subscription, *remote)) continue;
    // published_as() has already required the remote switch to equal the local wish, so
    // `confirmed` means wanted and enabled, and `disabled` means unwanted and off. The version is
    // stored only on such a match; otherwise the earlier one is kept.
    subscription.remote_state = remote->enabled ? RemoteState::confirmed : RemoteState::disabled;
    copy.server_subscription_versions[id] = remote->version;
  }
}

void take_quotes(store::Saved& copy, const recovery::Snapshot& snapshot) {
  if (copy.inbox.empty()) return;
  for (const auto& entry : snapshot.entries) {
    // Only requests already in the inbox are updated; items without an entry in the snapshot are
    // left as they are.
    const auto it = copy.inbox.find(entry.offer.rfq_id);
    if (it == copy.inbox.end()) continue;
    types::InboxItem& item = it->second;
    // An item closed here because its window ended is not final when the exchange reports the
    // request as accepted. It then goes through the full update below, so its quote can show as
    // accepted and pending.
    const bool reopened = entry.status == RequestStatus::accepted &&
                          item.reason == inbox::kWindowEndedReason;
    if (item.status == types::InboxStatus::closed && !reopened) {
      // The request closed before the restart, before its quote's outcome was saved: the outcome
      // is the exchange's.
      if (item.quote && item.quote->status == "unknown" && entry.quote &&
          entry.quote->quote_id == item.quote->quote_id &&
          entry.quote->status != exchange::custom::QuoteStatus::live) {
        // Only the outcome is copied; price, version and bands of the closed item's quote stay as
        // saved. A quote that the exchange still shows as live keeps its "unknown" status.
        item.quote->status = quote_of(*entry.quote, false).status;
        item.quote->accepted_pending = false;
      }
      continue;
    }
    // Cleared first, so a quote the exchange does not list for this request disappears from the
    // item too.
    item.quote.reset();
    if (entry.quote) item.quote = quote_of(*entry.quote, entry.status == RequestStatus::accepted);
    item.quote_review.reset();
    item.draft_quote.reset();
    // An open request waits as `restored`, and an explicit Resume turns it into `received`.
    item.status = still_open(entry.status) ? types::InboxStatus::restored : types::InboxStatus::closed;
  }
}

}  // namespace apply_recovery_detail

boost::asio::awaitable<std::expected<void, types::MakeError>> Session::close_after_recovery(
    util::async::Runtime& runtime, std::vector<std::string> rfq_ids,
    const recovery::Snapshot& snapshot, const Facts& facts) const {
  using namespace apply_recovery_detail;
  for (const std::string& rfq_id : rfq_ids) {
    // This reason stands for requests the snapshot does not list at all. Listed requests that are
    // still open are skipped, and ended ones are closed under their status name.
    std::string reason = "not resent";
    if (const auto* entry = entry_of(snapshot, rfq_id)) {
      if (still_open(entry->status)) continue;
      reason = closure_reason(entry->status);
    }
    auto closed = co_await close_rfq(runtime, facts.account_id, facts.flavor, rfq_id, reason);
    // The first failure ends the loop; RFQs closed before it stay closed.
    if (!closed) co_return std::unexpected(std::move(closed.error()));
  }
  co_return std::expected<void, MakeError>{};
}

boost::asio::awaitable<std::expected<void, types::MakeError>> Session::apply_recovery(
    util::async::Runtime& runtime, const Facts& facts, const recovery::Snapshot& snapshot) const {
  using namespace apply_recovery_detail;
  using Reply = std::expected<void, MakeError>;
  SessionShared& shared = *shared_;

  auto bound_guard = co_await shared.bound_lock.lock();
  // The recovery must belong to the store bound now: same account, readable, same configuration
  // revision. A snapshot made for revision 5 is refused once the store is at 6.
  if (!shared.bound || shared.bound->account_id != facts.account_id || shared.bound->corrupt ||
      shared.bound->saved.configuration_revision != snapshot.binding.config_revision) {
    co_return Reply(std::unexpect, ErrorCode::unavailable, types::sentence::kUnavailable);
  }
  store::Saved copy = shared.bound->saved;

  auto controller = this->controller(runtime, facts);
  if (!controller) co_return std::unexpected(std::move(controller.error()));
  // Keeps the journal locked until the function returns, so the phases copied below still match it
  // when the store is saved.
  auto locked = co_await (*controller)->lock_journal();

  take_phases(copy, locked.journal);
  take_subscription_states(copy, snapshot);

  Facts with_offers = facts;
  for (const auto& entry : snapshot.entries) {
    // Offers are taken from the recovery as well as from the facts, so that open requests missing
    // from the facts reach the inbox.
    if (still_open(entry.status)) with_offers.offers.push_back(entry.offer);
  }
  // The sort is stable: where both sources carry the same RFQ, the offer from the facts stays
  // ahead of the one from the recovery.
  std::ranges::stable_sort(with_offers.offers, {}, &exchange::custom::Offer::rfq_id);

  // The offers are ingested before take_quotes(), which can update only items that exist, and once
  // more after it, when the statuses come from the exchange.
  auto admitted = inbox::ingest_with_expiry(copy, with_offers, false);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  take_quotes(copy, snapshot);
  admitted = inbox::ingest_with_expiry(copy, with_offers, true);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));

  const auto path = store::path(base_directory_, facts.flavor, facts.account_id);
  auto saved = co_await store::save_new_revision(runtime, path, copy);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  shared.bound->saved = std::move(copy);
  co_return Reply{};
}

}  // namespace lane_b::make
