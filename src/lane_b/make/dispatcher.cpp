#include "lane_b/make/dispatcher.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "lane_b/make/facts.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make::dispatcher {

namespace dispatcher_detail {

std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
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
  return item.mode == types::HandlingMode::approveQuotes || !item.quote || item.quote->status != "live" ||
         due_for_renewal(*item.quote, item.offer.window_ends_at, facts.server_now);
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
