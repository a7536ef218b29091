#pragma once

// The local inbox of routed RFQs: folding the exchange facts in (closures, new offers, quote
// outcomes, ended request windows) and projecting every open item onto the reviewed
// subscriptions (matches, handling mode, status and request token).
//
// One offer that cannot be admitted never stops the others: an offer whose terms differ from the
// item already held under its RFQ id, or a new offer while the inbox is full and no finished item
// can make room, is skipped and its sentence handed back as a notice.

#include <expected>
#include <optional>
#include <string>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/error.hpp"

namespace lane_b::make::inbox {

inline constexpr std::string_view kClosedReason = "Request closed";
inline constexpr std::string_view kWindowEndedReason =
    "Request window ended; no new pricing was started.";
inline constexpr std::string_view kNoMatchReason =
    "No reviewed local subscription matches this request.";
inline constexpr std::string_view kModeConflictReason =
    "Overlapping handling modes conflict. Choose a subscription before continuing.";

struct Ingested {
  bool changed = false;  // the inbox's compact JSON differs from its form before the call
  // The sentence of the first offer that was skipped: a changed offer under a known RFQ id or a
  // new offer that found no room.
  std::optional<std::string> notice;
};

// Folds `facts` into the store's inbox and projects it; `expire` lets ended request windows close
// items. invalidInput "Review the Make settings and try again." only when the inbox cannot be
// written as JSON; the store may then be partly updated, as the caller owns it.
std::expected<Ingested, types::MakeError> ingest_with_expiry(store::Saved& state,
                                                             const Facts& facts, bool expire);

// Recomputes every item that is neither declined nor closed.
void project(store::Saved& state, const Facts& facts);

// Whether the facts route an offer under this item's RFQ id whose terms differ from the item's:
// such an item keeps its first terms and is not priced while that lasts.
bool conflicting(const types::InboxItem& item, const Facts& facts);

}  // namespace lane_b::make::inbox
