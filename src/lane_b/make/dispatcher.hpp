#pragma once

// The start of pricing for routed RFQs. A start refused for a reason other than the live-quote
// limit is remembered for five seconds so that the observation step does not try the same RFQ
// again while nothing about it changed.

#include <chrono>
#include <optional>
#include <string>

#include "lane_b/make/types/inbox.hpp"

namespace lane_b::make::dispatcher {

inline constexpr std::chrono::seconds kRetryWait{5};

struct Retry {
  std::optional<types::MakeQuote> quote;  // the item's quote when the refusal was recorded
  std::string request_token;              // the item's token then
  std::chrono::steady_clock::time_point until;

  // Whether the RFQ still waits: same token, same quote (every field), and `now` before `until`.
  bool waiting(const types::InboxItem& item, std::chrono::steady_clock::time_point now) const;
};

}  // namespace lane_b::make::dispatcher
