#pragma once

// The value of one payoff block per unit of size under the lognormal kernel: the block is reduced
// to one floating-point expectation, bracketed exactly on the 10^-12 grid and scaled by the
// block's payout. The exchange's payoffs in expectation:
//   digital        payout × P(above / below / within the strikes)
//   call_spread    payout × the ramp rising from lower to upper (put_spread: falling)
//   butterfly      the ramp lower → peak minus the ramp peak → upper
//   condor         the ramp lower → lower_inner minus the ramp upper_inner → upper
//   iron_condor    the falling ramp lower → lower_inner plus the rising ramp upper_inner → upper
//   capped_linear  m × clamp(S, floor, cap) = m·floor + m·(cap − floor) × the ramp floor → cap
//   condition      not valued here: joint conditions need an agent

#include <expected>
#include <string_view>

#include "agent/rfq/policy/decimal.hpp"
#include "agent/rfq/policy/evaluate/market_price.hpp"
#include "agent/rfq/policy/evaluate/refusal.hpp"
#include "exchange/custom/block.hpp"

namespace agent::rfq::policy::evaluate {

// A strike read from its text: exact, and the nearest double for the kernel.
struct Strike {
  decimal::Rational exact;
  double nearest = 0;
};

// USD per unit of size, exact: low ≤ high; scale is the block's largest per-unit payout, on
// which the policy's net edge is charged.
struct BlockValue {
  decimal::Rational low;
  decimal::Rational high;
  decimal::Rational scale;
  exchange::custom::BlockKind kind = exchange::custom::BlockKind::digital;
};

// A positive decimal on the tick grid ("invalidStructure" otherwise) whose nearest double is a
// positive finite number ("numerical" otherwise).
std::expected<Strike, Refusal> number(std::string_view text, const decimal::Rational& tick);

// `s` is the asset's price as a double (positive, finite), `v` its total variance at the RFQ's
// horizon. Refusals: "priceUnavailable" (the fact's tick size), "invalidStructure" (missing or
// malformed strikes, strikes out of order, a bad payout or multiplier), "numerical" (strikes that
// collapse as doubles, any kernel failure, an expectation outside [−1e-10, 1 + 1e-10]),
// "jointRequiresAi" (a condition block).
std::expected<BlockValue, Refusal> block_value(const exchange::custom::Block& block,
                                               const MarketPrice& fact, double s, double v);

}  // namespace agent::rfq::policy::evaluate
