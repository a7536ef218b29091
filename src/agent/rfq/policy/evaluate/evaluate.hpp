#pragma once

// Pricing one routed RFQ offer with the reviewed policy, without any agent: a quote candidate
// (premium, fair bounds, the reservation the quote would take, validity and price bands) or the
// one reason the policy will not price it. Exact rational arithmetic throughout, except the
// kernel's expectations, which come back as exact intervals; every amount ends in whole micro-USD.
// Pure: it reads only its arguments and touches no limit book.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "agent/rfq/limits/quote_risk.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/evaluate/market_price.hpp"
#include "agent/rfq/policy/evaluate/refusal.hpp"
#include "exchange/custom/band.hpp"
#include "exchange/custom/offer.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::policy::evaluate {

// What evaluation reads of the user's Make hard limits.
struct HardLimits {
  std::vector<std::string> allowed_assets;
  std::string max_size;  // must be a positive decimal
  std::uint64_t min_expiry_ms = 0;  // inclusive bounds on the time from now to expiry
  std::uint64_t max_expiry_ms = 0;
};

struct Input {
  std::vector<MarketPrice> prices;  // fresh facts for the offer's assets; first by name counts
  std::int64_t now = 0;             // the exchange's server time, ms
  std::int64_t policy_as_of = 0;    // when the active revision was made
  std::uint64_t policy_version = 0;
  HardLimits limits;
  bool stopped = false;     // the exchange stop is in force
  bool publishing = false;  // the Make publication gate is enabled
};

inline constexpr const char* kCorrelationUse =
    "Not needed for additive marginal expectations; joint conditions require AI";

// JSON keys in this order: policyVersion, model, premiumUsd, fairLowUsd, fairHighUsd,
// reservation, validUntil, bands, correlationUse. The priced offer is kept, not written.
struct Candidate {
  std::uint64_t policy_version = 0;
  Model model = Model::lognormal_marginals_v1;
  limits::Usd premium_usd;   // for the whole size, the maker fee allowed for in its favour
  limits::Usd fair_low_usd;  // rounded down
  limits::Usd fair_high_usd; // rounded up
  limits::Reservation reservation;
  std::int64_t valid_until = 0;
  std::vector<exchange::custom::Band> bands;  // one per asset with the stale band, else none
  std::string correlation_use = kCorrelationUse;
  exchange::custom::Offer offer;
};

const util::json::Record<Candidate>& json_record(util::json::Tag<Candidate>);

}  // namespace agent::rfq::policy::evaluate
