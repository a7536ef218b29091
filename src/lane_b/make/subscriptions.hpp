#pragma once

// The rules the Make lane applies to subscriptions: the checks of saved limits and staged drafts,
// the normalised description, whether a reviewed subscription's filters match a routed RFQ, and the
// queries over the subscription records (describe lookup, the go-live list and its staleness, the
// subscription-mode pairs of one RFQ).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/custom/offer.hpp"
#include "lane_b/make/types/error.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/subscription.hpp"

namespace lane_b::make::store {
struct Saved;
}

namespace lane_b::make::subscriptions {

using types::MakeError;

// Saved limits: maxLiveQuotes 1 to 100; at most 100 distinct allowed assets of 1 to 64 characters
// from A-Z, 0-9, "_" and "-"; both bps at most 10,000; minExpiryMs at least 900,000; maxExpiryMs
// at most 2,592,000,000 and not below minExpiryMs; maxSize at most 32 characters of digits with
// at most one inner point, and not zero. invalidInput otherwise.
std::expected<void, MakeError> validate_limits(const types::MakeLimits& limits);

// A draft being staged: catalogAtStage (when present) at most 4,096 distinct symbols; description
// 1 to 1,000 characters; at most 100 distinct asset symbols; maxExpiryMs not below minExpiryMs; and
// the exchange's subscription message for it passes the exchange's schema. invalidInput otherwise.
std::expected<void, MakeError> validate_draft(const types::SubscriptionDraft& draft);

// A free text such as a subscription description, normalised: at most 1,000 characters; blank
// lines dropped, each other line cleaned for display, joined with line feeds; refused when the
// result is blank or longer than 1,000 characters.
std::expected<std::string, MakeError> text(std::string_view input);

// The check of a store record read from disk: the settings' limits, the settings draft (limits,
// version 1 to the store's revision, concurrency 1 to 50, memory 32 to 2,048 MB), the settings'
// concurrency and memory; each subscription keyed by its own 32-hexadecimal id (either case),
// version below 2^53, draft revision present exactly with a draft and from 1 to the revision, and
// its drafts passing `validate_draft`; each inbox item keyed by its RFQ id, which is its offer's,
// seen at least once, its offer valid as the exchange wrote it; each operation's id 32 hexadecimal
// characters, its idempotency key a decimal number from 1 to 2^53 - 1 and its draft valid.
// corruptStore otherwise.
std::expected<void, MakeError> validate_saved(const store::Saved& saved);

// Whether reviewed filters match an offer at server time `now` (milliseconds): the horizon to the
// structure's expiry is not negative and lies within [minExpiryMs, maxExpiryMs]; one asset unless
// combinations are allowed; every asset listed; the maximum payout readable and at most
// maxPayoutUsd; every block of a listed kind. The RFQ rate plays no part.
bool matches(const types::SubscriptionFilters& filters, const exchange::custom::Offer& offer,
             std::int64_t now);

// Whether exact non-negative decimal `a` is at most `b` (texts of at most 64 characters: digits,
// at most one point, neither first nor last); false when either is not such a decimal. No
// floating point is involved.
bool decimal_leq(std::string_view a, std::string_view b);

namespace decimal {
// A decimal's integer part without leading zeros and its fraction without trailing zeros; none
// when the text is not a decimal in the sense of `decimal_leq`.
struct Parts {
  std::string_view integer;
  std::string_view fraction;
};
std::optional<Parts> parts(std::string_view text);
}  // namespace decimal

// The first unarchived record whose id equals `id` byte for byte.
const types::SubscriptionView* describe_lookup(std::span<const types::SubscriptionView> records,
                                               std::string_view id);

// The {id, version} of every desired-enabled, unarchived record, in order.
std::vector<types::SubscriptionRevision> go_live_list(
    std::span<const types::SubscriptionView> records);

// True when some listed revision has no record of the same id and version that is desired
// enabled and confirmed by the exchange.
bool go_live_stale(std::span<const types::SubscriptionRevision> listed,
                   std::span<const types::SubscriptionView> records);

// For an RFQ within the Make limits: each desired-enabled, unarchived record (records in ascending
// id order) whose reviewed filters match the offer, with its reviewed draft's override or else the
// global mode. None for an RFQ outside the limits.
std::vector<std::pair<std::string, types::HandlingMode>> mode_pairs(
    std::span<const types::SubscriptionView> records, const exchange::custom::Offer& offer,
    std::int64_t now, types::HandlingMode global_mode, bool within_limits);

}  // namespace lane_b::make::subscriptions
