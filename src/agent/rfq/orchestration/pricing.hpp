#pragma once

// The immutable context of pricing one routed RFQ, by policy or by an agent: its scope and offer,
// the user's Make limits, the market, the reviewed policy if any, and the optional quote sink
// and policy-update handle. The Make lane builds one per job and shares it read-only with the
// job, its AI run, the tool server and the sink.
//
// Fresh facts are never cached: every pricing step reads them anew through `fresh`, which checks
// them against the scope, the offer and the limits before anything is priced on them.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "agent/rfq/calculation/inputs.hpp"
#include "agent/rfq/orchestration/error.hpp"
#include "agent/rfq/orchestration/frame.hpp"
#include "agent/rfq/orchestration/interfaces.hpp"
#include "agent/rfq/orchestration/scope.hpp"
#include "agent/rfq/policy/evaluate/refusal.hpp"
#include "exchange/custom/offer.hpp"
#include "lane_b/make/types/settings.hpp"
#include "util/async/clock.hpp"

namespace agent::rfq::policy::evaluate {
struct Candidate;
}

namespace agent::rfq::orchestration {

// How long a market read may take.
inline constexpr std::chrono::seconds kMarketReadLimit{3};
// The oldest price fact that counts as fresh, in ms.
inline constexpr std::int64_t kMaxPriceAgeMs = 2000;

struct Pricing {
  Scope scope;
  exchange::custom::Offer offer;
  lane_b::make::types::MakeLimits limits;
  std::shared_ptr<Market> market;
  std::optional<Policy> policy;
  std::shared_ptr<PolicyUpdates> policy_updates;  // only when the user granted updates
  std::shared_ptr<QuoteSink> quote_sink;          // none when priced outside a job
  util::async::Clock* clock = &util::async::Clock::steady();  // times the market read

  // One fresh read, checked in a fixed order; the first failing check is the result:
  // the read itself (unavailable after 3 s, its own error unchanged); capability_denied when the
  // lane is not capable; invalid_scope for another configuration revision; stopped; resume_required;
  // unavailable for a server time at or below 0; expired when the window or the contract has
  // ended; capability_denied outside the limits' expiry bounds (inclusive); invalid_scope when the
  // size or the limits' maxSize is not a positive decimal, capability_denied when the size exceeds
  // it; then per structure asset, in order: capability_denied when it is not allowed, has no price
  // fact or no Make asset with a positive tick size under the same context; unavailable when its
  // first price fact is older than 2,000 ms or from the future, paused, not a positive price, or
  // on another tick size than the Make asset's.
  boost::asio::awaitable<std::expected<Frame, Error>> fresh() const;

  // What the agent's calculations read of a fresh frame: the scope's RFQ id and revision, the
  // offer's contract, and the frame's price facts and candles of the structure's assets, in the
  // frame's order (facts by whole context, candles by asset and source). Nothing is checked here.
  calculation::Inputs inputs(const Frame& frame) const;

  // The reviewed policy's price on a fresh frame, or its refusal ("coverage" without a policy).
  std::expected<policy::evaluate::Candidate, policy::evaluate::Refusal> policy_price(
      const Frame& frame) const;

  // Whether the terms may be passed on, against a fresh read: the fresh read's failure; expired
  // unless now < valid_until ≤ window end; invalid_scope when the premium makes no reservation on
  // the offer; for bands, capability_denied without price facts or without a fact for a band's
  // asset, invalid_scope for a bad reference price or move, unavailable for a bad current price,
  // invalid_scope when the price has moved beyond the band; invalid_scope when the quote
  // submission fails its schema. Nothing is sent, stored or reserved.
  boost::asio::awaitable<std::expected<void, Error>> validate_quote(const QuoteTerms& terms) const;
};

}  // namespace agent::rfq::orchestration
