/*
 * Folds exchange facts into the saved inbox in a fixed order: final closures, new offers, quote
 * outcomes, ended windows, then the projection onto subscriptions. Closed and declined items are
 * left out of the projection and are the only ones that may give up their place when the inbox is
 * full. The projection ties an item's draft and review to a request token built from the
 * selection, configuration revision, matches, mode and offer; a different token drops both.
 */
#include "lane_b/make/inbox.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "exchange/custom/status.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "util/json/enumeration.hpp"

namespace lane_b::make::inbox {

namespace inbox_detail {

using exchange::custom::RequestStatus;
using types::InboxItem;
using types::InboxStatus;

// Statuses that end a request for good; ingestion ignores a closure with any other status.
bool final_request(RequestStatus status) {
  return status == RequestStatus::filled || status == RequestStatus::rejected ||
         status == RequestStatus::expired || status == RequestStatus::cancelled;
}

// Clears the token with the draft and review, so nothing prepared for the request carries on. The
// quote stays: removable still checks whether it holds a slot, and a later outcome can still find
// it.
void close_item(InboxItem& item, std::string_view reason) {
  item.status = InboxStatus::closed;
  item.draft_quote.reset();
  item.quote_review.reset();
  item.request_token.clear();
  item.reason = std::string(reason);
}

bool finished(const InboxItem& item) {
  return item.status == InboxStatus::closed || item.status == InboxStatus::declined;
}

// The finished item that may give up its place for a new offer: closed or declined, its window
// ended by the server time, no quote holding a slot, its RFQ no longer routed. Oldest window end
// first, then lowest RFQ id.
types::Inbox::iterator removable(types::Inbox& inbox, const Facts& facts,
                                 const std::set<std::string_view>& routed) {
  auto best = inbox.end();
  // Without a server time no window can be judged ended, so a full inbox then admits nothing new.
  if (facts.server_now <= 0) return best;
  for (auto it = inbox.begin(); it != inbox.end(); ++it) {
    const InboxItem& item = it->second;
    if (!finished(item)) continue;
    if (item.offer.window_ends_at > facts.server_now) continue;
    if (types::holds_slot(item.quote, facts.server_now)) continue;
    // An item erased while still routed could return as a new offer on a later pass, losing its
    // declined or closed state.
    if (routed.contains(it->first)) continue;
    // Key order makes the first of equal window ends the lowest RFQ id.
    if (best == inbox.end() || item.offer.window_ends_at < best->second.offer.window_ends_at) {
      best = it;
    }
  }
  return best;
}

bool eligible(const InboxItem& item, const store::Saved& state, const Facts& facts) {
  const auto& structure = item.offer.contract.structure;
  const auto& limits = state.settings.limits;
  // Saved asset settings are optional: without them this check is skipped, with them each asset of
  // the structure must allow the size.
  if (facts.asset_settings) {
    for (const auto& context : structure.assets) {
      if (!facts.asset_settings->allows_custom(context.asset, structure.size)) return false;
    }
  }
  // A structure without assets goes straight to the size limit. With assets, an empty list on
  // either side refuses the item.
  if (!structure.assets.empty()) {
    if (facts.take_assets.empty() || limits.allowed_assets.empty()) return false;
    for (const auto& context : structure.assets) {
      if (std::ranges::find(limits.allowed_assets, context.asset) == limits.allowed_assets.end()) {
        return false;
      }
      // The whole context must equal a listed one; the same asset under a different context is not
      // enough.
      const bool listed = std::ranges::any_of(
          facts.take_assets, [&](const take::TakeAsset& asset) { return asset.context == context; });
      if (!listed) return false;
    }
  }
  return subscriptions::decimal_leq(structure.size, limits.max_size);
}

// Works in three steps, each feeding the next: collect the matches, settle selection and mode,
// then derive status and token. An ineligible item goes through the same steps with no matches.
void project_item(InboxItem& item, const store::Saved& state, const Facts& facts) {
  const bool is_eligible = eligible(item, state, facts);
  std::vector<std::string> matches;
  std::vector<types::HandlingMode> modes;
  if (is_eligible) {
    for (const auto& [id, subscription] : state.subscriptions) {
      if (!subscription.desired_enabled || subscription.archived || !subscription.reviewed) continue;
      if (!subscriptions::matches(subscription.reviewed->filters, item.offer, facts.server_now)) {
        continue;
      }
      matches.push_back(subscription.id);
      // Kept index for index with matches, so a chosen position finds its mode. A subscription's
      // override wins over the lane's mode.
      modes.push_back(subscription.reviewed->mode_override.value_or(state.settings.mode));
    }
  }
  item.matching_subscription_ids = matches;

  std::optional<std::size_t> chosen;
  // A selection counts only under the configuration revision it was made for and while that
  // subscription still matches: made at revision 7, it is forgotten at 8.
  if (item.selection_revision == state.configuration_revision && item.selected_subscription_id) {
    const auto it = std::ranges::find(matches, *item.selected_subscription_id);
    if (it != matches.end()) chosen = static_cast<std::size_t>(it - matches.begin());
  }
  if (!chosen) {
    item.selected_subscription_id.reset();
    item.selection_revision.reset();
  }

  if (matches.empty()) {
    item.mode.reset();
    item.mode_choice_required = false;
    item.reason = std::string(kNoMatchReason);
  } else if (chosen) {
    item.mode = modes[*chosen];
    item.mode_choice_required = false;
    // Several matches need no choice while they agree: two approveQuotes settle the mode, but one
    // approveQuotes beside one approveRequests asks the user. The empty case is handled above, so
    // front() is valid.
    item.reason.reset();
  } else if (std::ranges::all_of(modes, [&](auto mode) { return mode == modes.front(); })) {
    item.mode = modes.front();
    item.mode_choice_required = false;
    item.reason.reset();
  } else {
    item.mode.reset();
    item.mode_choice_required = true;
    item.reason = std::string(kModeConflictReason);
  }

  const InboxStatus before = item.status;
  InboxStatus provisional = InboxStatus::received;
  if (item.mode_choice_required) {
    provisional = InboxStatus::needsChoice;
  } else if (before == InboxStatus::restored) {
    provisional = InboxStatus::restored;
  } else if (item.mode == types::HandlingMode::approveRequests) {
    provisional = InboxStatus::awaitingRequestApproval;
  }

  // Computed only now because the settled selection and mode are part of it.
  std::string token = types::request_token(item.selected_subscription_id,
                                           state.configuration_revision, matches, item.mode,
                                           item.offer);
  if (token == item.request_token) {
    // With the same token, work under way keeps its status: a pricing item stays pricing instead
    // of falling back to received. Other statuses are derived anew.
    const bool keep = before == InboxStatus::awaitingQuoteApproval ||
                      before == InboxStatus::pricing || before == InboxStatus::live;
    item.status = keep ? before : provisional;
  } else {
    item.draft_quote.reset();
    item.quote_review.reset();
    item.status = provisional;
    item.request_token = std::move(token);
  }
}

}  // namespace inbox_detail

using namespace inbox_detail;

void project(store::Saved& state, const Facts& facts) {
  for (auto& [rfq_id, item] : state.inbox) {
    if (finished(item)) continue;
    project_item(item, state, facts);
  }
}

bool conflicting(const InboxItem& item, const Facts& facts) {
  return std::ranges::any_of(facts.offers, [&](const exchange::custom::Offer& offer) {
    return offer.rfq_id == item.rfq_id && !(offer == item.offer);
  });
}

std::expected<Ingested, types::MakeError> ingest_with_expiry(store::Saved& state,
                                                             const Facts& facts, bool expire) {
  // The inbox as it was, to tell whether its compact JSON changed. Equal items write equal bytes,
  // so the texts are written and compared only when some item differs: a pass that changes
  // nothing, the usual one, copies the inbox instead of writing it twice.
  const types::Inbox before = state.inbox;
  Ingested out;
  const auto note = [&](std::string_view sentence) {
    if (!out.notice) out.notice = std::string(sentence);
  };

  std::set<std::string_view> final_ids;
  for (const auto& closure : facts.closed) {
    if (!final_request(closure.status)) continue;
    // Also remembered for the loop below, so that an offer still routed after its request ended is
    // not admitted again.
    final_ids.insert(closure.rfq_id);
    if (const auto it = state.inbox.find(closure.rfq_id); it != state.inbox.end()) {
      close_item(it->second, kClosedReason);
    }
  }

  std::set<std::string_view> routed;
  // Filled before any admission, so removable spares items whose offers come later in the list.
  // The views point into facts, not the inbox, and survive an erase.
  for (const auto& offer : facts.offers) routed.insert(offer.rfq_id);

  for (const auto& offer : facts.offers) {
    if (final_ids.contains(offer.rfq_id)) continue;
    if (const auto it = state.inbox.find(offer.rfq_id); it != state.inbox.end()) {
      if (!(it->second.offer == offer)) note(types::sentence::kConflictingOffer);
      continue;
    }
    if (state.inbox.size() >= store::kMaxInbox) {
      const auto gone = removable(state.inbox, facts, routed);
      if (gone == state.inbox.end()) {
        note(types::sentence::kInboxFull);
        continue;
      }
      state.inbox.erase(gone);
    }
    InboxItem item;
    item.rfq_id = offer.rfq_id;
    item.offer = offer;
    item.status = InboxStatus::received;
    item.seen_count = 1;
    state.inbox.emplace(offer.rfq_id, std::move(item));
  }

  for (const auto& outcome : facts.outcomes) {
    const auto it = state.inbox.find(outcome.rfq_id);
    if (it == state.inbox.end()) continue;
    InboxItem& item = it->second;
    // An outcome applies only to the exact quote version held: one for version 2 leaves an item at
    // version 3 untouched.
    if (!item.quote || item.quote->quote_id != outcome.quote_id ||
        item.quote->version != outcome.version) {
      continue;
    }
    // A live outcome leaves a pending acceptance pending; any other settles it.
    if (outcome.outcome != exchange::custom::QuoteStatus::live) item.quote->accepted_pending = false;
    item.quote->status =
        std::string(exchange::custom::json_enum(util::json::Tag<exchange::custom::QuoteStatus>{})
                        .text(outcome.outcome));
    if (outcome.outcome == exchange::custom::QuoteStatus::won ||
        outcome.outcome == exchange::custom::QuoteStatus::lost) {
      item.status = InboxStatus::closed;
    }
  }

  if (expire && facts.server_now > 0) {
    for (auto& [rfq_id, item] : state.inbox) {
      if (item.offer.window_ends_at > facts.server_now) continue;
      // A pending acceptance keeps the item open past its window. Outcomes were folded in first,
      // so one settled in this pass no longer holds it.
      if (item.quote && item.quote->accepted_pending) continue;
      if (finished(item)) continue;
      close_item(item, kWindowEndedReason);
    }
  }

  // Last, so that matches, statuses and tokens reflect the closings and admissions above.
  project(state, facts);
  out.changed =
      state.inbox != before && types::inbox_to_text(state.inbox) != types::inbox_to_text(before);
  return out;
}

}  // namespace lane_b::make::inbox
