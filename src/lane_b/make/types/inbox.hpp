#pragma once

// One custom RFQ routed to this maker, as the Make lane keeps it from admission until it closes,
// and the quote as published on the exchange.
//
// JSON: compact, members in declaration order, every member written (absent optionals as null).
// Readers refuse unknown and repeated members and wrong kinds; `acceptedPending` may be missing
// (false) but not null. The embedded offer and bands skip unknown members.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/band.hpp"
#include "exchange/custom/offer.hpp"
#include "lane_b/make/types/quote.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace lane_b::make::types {

enum class InboxStatus {
  received = 0,
  needsChoice,
  awaitingRequestApproval,
  awaitingQuoteApproval,
  pricing,
  live,
  declined,
  closed,
  restored,
};
const util::json::Enum<InboxStatus>& json_enum(util::json::Tag<InboxStatus>);

struct MakeQuote {
  bool accepted_pending = false;
  std::optional<std::int64_t> published_at;
  std::string quote_id;
  std::uint64_t version = 0;
  Usd premium_usd;
  std::int64_t valid_until = 0;
  std::vector<exchange::custom::Band> bands;
  std::string status;  // the exchange's quote status as last known, or "unknown"

  bool operator==(const MakeQuote&) const = default;

  // Whether this quote still holds a live-quote slot at server time `now`: its status is exactly
  // "live" or "unknown", and it is accepted-pending or valid strictly after `now`.
  bool holds_slot(std::int64_t now) const;
};
const util::json::Record<MakeQuote>& json_record(util::json::Tag<MakeQuote>);

struct InboxItem {
  std::string request_token;
  std::optional<QuoteReview> quote_review;
  std::string rfq_id;
  exchange::custom::Offer offer;
  InboxStatus status = InboxStatus::received;
  std::vector<std::string> matching_subscription_ids;
  std::optional<std::string> selected_subscription_id;
  std::optional<HandlingMode> mode;
  bool mode_choice_required = false;
  std::optional<QuoteDraft> draft_quote;
  std::optional<MakeQuote> quote;
  std::optional<std::string> reason;
  std::uint64_t seen_count = 1;

  // Kept in memory only: the configuration revision at which the user chose the subscription.
  // Never written nor read, so a choice never survives a restart.
  std::optional<std::uint64_t> selection_revision;

  bool operator==(const InboxItem&) const = default;
};
const util::json::Record<InboxItem>& json_record(util::json::Tag<InboxItem>);

// The slot rule for an item's optional quote: an item without a quote holds no slot.
bool holds_slot(const std::optional<MakeQuote>& quote, std::int64_t now);

// The first item whose RFQ id equals `rfq_id` byte for byte.
const InboxItem* find_item(const std::vector<InboxItem>& inbox, std::string_view rfq_id);

// The store form of the inbox: an object keyed by RFQ id in ascending byte order; a repeated RFQ
// id is refused.
using Inbox = std::map<std::string, InboxItem>;
std::string inbox_to_text(const Inbox& inbox);
util::Result<Inbox> inbox_from_text(std::string_view text);

// The token that binds a request approval to what was shown: lower-case hexadecimal SHA-256 of the
// compact JSON {"choice","configurationRevision","matches","mode","offer"}, keys ascending at every
// depth, the offer included.
std::string request_token(const std::optional<std::string>& choice,
                          std::uint64_t configuration_revision,
                          const std::vector<std::string>& matches,
                          const std::optional<HandlingMode>& mode,
                          const exchange::custom::Offer& offer);

}  // namespace lane_b::make::types

namespace lane_b::make::capacity {

// The (RFQ id, quote id) pairs of the items, in the order given, that have a live published quote:
// the item is not closed and its quote's status is exactly "live".
std::vector<std::pair<std::string, std::string>> publication_ids(
    const std::vector<types::InboxItem>& inbox);
std::vector<std::pair<std::string, std::string>> publication_ids(const types::Inbox& inbox);

}  // namespace lane_b::make::capacity
