/*
 * Counts live-quote slots from the inbox, optionally widened by the runtime state. The overloads
 * for an item list and for the keyed inbox forward to shared templates, so both shapes follow the
 * same rules. Occupants are gathered first as a set of RFQ ids; used_count then takes that set and
 * reconciles it with the exchange's reading, a step that snapshot leaves out. Server time comes in
 * as an argument, so no clock is read here.
 */
#include "lane_b/make/capacity.hpp"

#include <algorithm>
#include <limits>

#include "lane_b/make/runtime/state.hpp"

namespace lane_b::make::capacity {

namespace capacity_detail {

using types::InboxItem;
using types::InboxStatus;

// The two overloads let one loop walk either plain items or the map's id and item pairs.
const InboxItem& item_of(const InboxItem& item) { return item; }
const InboxItem& item_of(const types::Inbox::value_type& entry) { return entry.second; }

bool approval_matches(const InboxItem& item, std::uint64_t configuration_revision,
                      const runtime::State& runtime) {
  if (item.quote) return false;
  const auto approval = runtime.approvals.find(item.rfq_id);
  if (approval == runtime.approvals.end()) return false;
  // The RFQ revision plays no part in the comparison.
  const auto scope = agent::rfq::orchestration::Scope::create(item.offer, 1, configuration_revision,
                                                              item.request_token);
  // A scope that cannot be created counts as no match, so the approval alone takes no slot.
  return scope && approval->second.matches(*scope);
}

template <typename Items>
std::set<std::string> occupants_of(const Items& items, std::uint64_t configuration_revision,
                                   std::int64_t now, const runtime::State* runtime) {
  std::set<std::string> out;
  for (const auto& entry : items) {
    const InboxItem& item = item_of(entry);
    if (item.status == InboxStatus::closed) continue;
    bool occupies = false;
    // Past the window or after a decline, drafts, pricing and approvals stop counting. With
    // window_ends_at 1000 and now 1000 this branch is taken, and only a live or unknown quote with
    // accepted_pending still holds the slot.
    if (item.status == InboxStatus::declined || item.offer.window_ends_at <= now) {
      occupies = holds_live_quote(item, now);
    } else if (item.status == InboxStatus::pricing || item.draft_quote) {
      occupies = true;
    } else {
      occupies = (runtime && approval_matches(item, configuration_revision, *runtime)) ||
                 holds_live_quote(item, now);
    }
    if (occupies) out.insert(item.rfq_id);
  }
  if (runtime) {
    // Jobs and claims count whatever the item's status, even for ids absent from the items; the
    // set keeps an RFQ already found above from counting twice.
    for (const auto& [rfq_id, job] : runtime->jobs) out.insert(rfq_id);
    for (const auto& [rfq_id, claim] : runtime->claimed_slots) out.insert(rfq_id);
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Example: A has a valid published quote, B a published one that is accepted-pending but expired,
// C is pricing. A and B are confirmed, counted is 1 and C is unseen; with current_live_quotes 4
// the result is max(1, 4) + 1 = 5.
template <typename Items>
std::uint64_t used_of(const Items& items, const std::set<std::string>& occupants, std::int64_t now,
                      const std::optional<capacity_sync::Reading>& reading,
                      const std::map<std::string, std::string>& published) {
  if (!reading) return occupants.size();
  std::set<std::string_view> confirmed;
  std::uint64_t counted = 0;
  for (const auto& entry : items) {
    const InboxItem& item = item_of(entry);
    if (item.status == InboxStatus::closed || !holds_live_quote(item, now)) continue;
    const auto live = published.find(item.rfq_id);
    // The quote ids must agree: if the map names another quote for this RFQ, the item stays
    // unconfirmed and is added as unseen.
    if (live == published.end() || live->second != item.quote->quote_id) continue;
    confirmed.insert(item.rfq_id);
    if (now < item.quote->valid_until && now < item.offer.window_ends_at) ++counted;
  }
  std::uint64_t unseen = 0;
  for (const auto& rfq_id : occupants) {
    if (!confirmed.contains(rfq_id)) ++unseen;
  }
  return saturating_add(std::max(counted, reading->current_live_quotes), unseen);
}

}  // namespace capacity_detail

using namespace capacity_detail;

bool holds_live_quote(const InboxItem& item, std::int64_t now) {
  if (!item.quote) return false;
  if (item.quote->status != "live" && item.quote->status != "unknown") return false;
  if (item.quote->accepted_pending) return true;
  // Both ends are exclusive: a quote with valid_until 500 holds at 499 and no longer at 500.
  return now < item.offer.window_ends_at && now < item.quote->valid_until;
}

std::set<std::string> occupants(const std::vector<InboxItem>& items,
                                std::uint64_t configuration_revision, std::int64_t now,
                                const runtime::State* runtime) {
  return occupants_of(items, configuration_revision, now, runtime);
}

std::set<std::string> occupants(const types::Inbox& inbox, std::uint64_t configuration_revision,
                                std::int64_t now, const runtime::State* runtime) {
  return occupants_of(inbox, configuration_revision, now, runtime);
}

std::uint64_t used_count(const std::vector<InboxItem>& items, const std::set<std::string>& occupants,
                         std::int64_t now, const std::optional<capacity_sync::Reading>& reading,
                         const std::map<std::string, std::string>& published) {
  return used_of(items, occupants, now, reading, published);
}

std::uint64_t used_count(const types::Inbox& inbox, const std::set<std::string>& occupants,
                         std::int64_t now, const std::optional<capacity_sync::Reading>& reading,
                         const std::map<std::string, std::string>& published) {
  return used_of(inbox, occupants, now, reading, published);
}

types::QuoteCapacity snapshot(const types::Inbox& inbox, const types::MakeLimits& limits,
                              const Facts& facts) {
  const std::int64_t now = facts.server_now;
  // Request approvals live in the runtime state, so the configuration revision plays no part here.
  const std::set<std::string> occupied = occupants(inbox, 0, now, nullptr);
  std::optional<std::uint64_t> cap;
  if (facts.capabilities) cap = facts.capabilities->max_live_quotes_cap;
  types::QuoteCapacity out;
  out.sync_status = types::SyncStatus::localOnly;
  out.used = occupied.size();
  // An absent server cap falls back to the ceiling and so drops out of the minimum. A local limit
  // of 20 with a server cap of 15 gives 15; without the cap it gives 20.
  out.limit = std::min({limits.max_live_quotes, cap.value_or(kMaxLiveQuotes), kMaxLiveQuotes});
  out.server_cap = cap;
  out.waiting = 0;
  // Requests wait only when no slot is free, so waiting stays 0 below the limit. The comparison
  // also covers used above limit, possible when the limit is lowered while quotes are live.
  if (out.used >= out.limit) {
    for (const auto& [rfq_id, item] : inbox) {
      if (occupied.contains(rfq_id)) continue;
      if (item.status == InboxStatus::declined || item.status == InboxStatus::closed) continue;
      if (!(now < item.offer.window_ends_at)) continue;
      if (item.matching_subscription_ids.empty()) continue;
      ++out.waiting;
    }
  }
  return out;
}

}  // namespace lane_b::make::capacity
