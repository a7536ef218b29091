#include "lane_b/make/dispatcher.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "agent/rfq/policy/decimal.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make::dispatcher {

namespace dispatcher_detail {

std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Whether the price of a band's asset has left the band: |price − ref| × 10,000 > ref × move. A
// band that cannot be read, or an asset without a price, proves no move.
bool outside_band(const exchange::custom::Band& band, const Facts& facts) {
  namespace decimal = agent::rfq::policy::decimal;
  const auto price = facts.prices.find(band.asset);
  if (price == facts.prices.end()) return false;
  const auto current = decimal::positive(price->second);
  const auto reference = decimal::positive(band.ref_price);
  const auto move = decimal::nonnegative(band.max_move_bps);
  if (!current || !reference || !move) return false;
  decimal::Rational distance = *current - *reference;
  if (distance < 0) distance = -distance;
  return distance * 10000 > *reference * *move;
}

}  // namespace dispatcher_detail

bool Retry::waiting(const types::InboxItem& item, std::chrono::steady_clock::time_point now) const {
  return item.request_token == request_token && item.quote == quote && now < until;
}

bool due_for_renewal(const types::MakeQuote& quote, std::int64_t window_ends_at, std::int64_t now) {
  using dispatcher_detail::minus;
  const std::int64_t end = std::min(quote.valid_until, window_ends_at);
  const std::int64_t remaining = minus(end, now);
  const std::int64_t start = quote.published_at ? *quote.published_at : minus(end, kAssumedLifeMs);
  const std::int64_t quarter = minus(end, start) / 4;
  return remaining <= std::max(quarter, kRenewalFloorMs);
}

bool ready(const types::InboxItem& item, const Facts& facts) {
  using types::InboxStatus;
  if (item.mode_choice_required || item.matching_subscription_ids.empty()) return false;
  switch (item.status) {
    case InboxStatus::received:
    case InboxStatus::needsChoice:
    case InboxStatus::awaitingRequestApproval:
    case InboxStatus::live:
      break;
    default:
      return false;
  }
  if (item.offer.window_ends_at <= facts.server_now) return false;
  // An RFQ the exchange now routes with other terms keeps its first ones and is not priced.
  for (const auto& offer : facts.offers) {
    if (offer.rfq_id == item.rfq_id && offer != item.offer) return false;
  }
  if (item.status != InboxStatus::live) return true;
  // A quote the user withdrew stays off the exchange until the user acts on the item again; new
  // terms move the item out of "live".
  if (item.quote && item.quote->status == "withdrawn") return false;
  if (item.mode == types::HandlingMode::approveQuotes || !item.quote || item.quote->status != "live") return true;
  const types::MakeQuote& quote = *item.quote;
  if (!due_for_renewal(quote, item.offer.window_ends_at, facts.server_now)) return false;
  // A quote already valid to the window's end gains nothing from a new one: it stays as it is
  // unless the price has left one of its bands.
  if (quote.valid_until < item.offer.window_ends_at) return true;
  return std::ranges::any_of(quote.bands, [&](const exchange::custom::Band& band) {
    return dispatcher_detail::outside_band(band, facts);
  });
}

Slot::Slot(std::string rfq_id, std::shared_ptr<SessionShared> shared, std::uint64_t claim)
    : rfq_id_(std::move(rfq_id)), shared_(std::move(shared)), claim_(claim) {}

Slot::Slot(Slot&& other) noexcept
    : rfq_id_(std::move(other.rfq_id_)), shared_(std::move(other.shared_)), claim_(other.claim_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    rfq_id_ = std::move(other.rfq_id_);
    shared_ = std::move(other.shared_);
    claim_ = other.claim_;
  }
  return *this;
}

Slot::~Slot() { release(); }

void Slot::release() {
  if (!shared_) return;
  const auto shared = std::exchange(shared_, nullptr);
  const std::lock_guard lock(shared->runtime_mutex);
  auto& claimed = shared->runtime.claimed_slots;
  if (const auto it = claimed.find(rfq_id_); it != claimed.end() && it->second == claim_) claimed.erase(it);
}

}  // namespace lane_b::make::dispatcher
