#pragma once

// The start of pricing for routed RFQs: which inbox items are due for a pricing job, the claim of
// a live-quote slot that covers one admission, and the memory of a refused start. A start refused
// for a reason other than the live-quote limit is remembered for five seconds so that the
// observation step does not try the same RFQ again while nothing about it changed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lane_b/make/types/inbox.hpp"

namespace lane_b::make {
struct Facts;
struct SessionShared;
}  // namespace lane_b::make

namespace lane_b::make::dispatcher {

inline constexpr std::chrono::seconds kRetryWait{5};
// Claim numbers run from 1 to 2^53 - 1.
inline constexpr std::uint64_t kMaxClaim = (std::uint64_t{1} << 53) - 1;
// A quote with no publication time is measured against a life of this many milliseconds, and is
// always renewed once this close to its end.
inline constexpr std::int64_t kAssumedLifeMs = 20'000;
inline constexpr std::int64_t kRenewalFloorMs = 5'000;

// Who asks for a job: the observation step, the approveRequest action, the stageQuote action
// (which refreshes a staged quote).
enum class StartReason { scheduled, requestApproval, quoteRefresh };

struct Retry {
  std::optional<types::MakeQuote> quote;  // the item's quote when the refusal was recorded
  std::string request_token;              // the item's token then
  std::chrono::steady_clock::time_point until;

  // Whether the RFQ still waits: same token, same quote (every field), and `now` before `until`.
  bool waiting(const types::InboxItem& item, std::chrono::steady_clock::time_point now) const;
};

// Whether a live quote is due for renewal at server time `now`: its remaining life (to the
// earlier of its validity and the window's end) is at most a quarter of its whole life, or at
// most 5,000 ms. Subtractions saturate; the quarter truncates toward zero.
bool due_for_renewal(const types::MakeQuote& quote, std::int64_t window_ends_at, std::int64_t now);

// Whether the item is due for a pricing job under the facts: no choice pending, matched, received,
// needing a choice, awaiting the request's approval or live (a live one only in approveQuotes
// mode, without a live quote, or with its quote due for renewal, but never with a quote the user
// withdrew), its window still open at the facts' server time, and not routed by the facts with
// other terms than it holds.
bool ready(const types::InboxItem& item, const Facts& facts);

// One claimed live-quote slot. Dropping it gives the claim back, unless a newer claim of the RFQ
// took its place meanwhile.
class Slot {
 public:
  Slot(std::string rfq_id, std::shared_ptr<SessionShared> shared, std::uint64_t claim);
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  const std::string& rfq_id() const { return rfq_id_; }
  std::uint64_t claim() const { return claim_; }

 private:
  void release();

  std::string rfq_id_;
  std::shared_ptr<SessionShared> shared_;
  std::uint64_t claim_ = 0;
};

}  // namespace lane_b::make::dispatcher
