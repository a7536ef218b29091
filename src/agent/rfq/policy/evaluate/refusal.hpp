#pragma once

// Why the policy would not price an offer: one of fifteen reasons, written in JSON as the bare
// string. Only "modelExpired", "coverage" and "jointRequiresAi" hand an RFQ on to an agent.

#include "util/json/fwd.hpp"

namespace agent::rfq::policy::evaluate {

enum class Refusal {
  stopped,            // "stopped": the exchange stop is in force
  resume_required,    // "resumeRequired": the Make lane is not publishing
  clock_unavailable,  // "clockUnavailable": server, policy or price time unusable
  expired,            // "expired": the window or the contract's expiry has passed
  stale_price,        // "stalePrice": a price is older than the policy allows
  price_unavailable,  // "priceUnavailable": a price is missing, paused or unreadable
  model_expired,      // "modelExpired": the policy revision is older than the policy allows
  asset_not_allowed,  // "assetNotAllowed": an asset is not allowed by the Make limits
  context_mismatch,   // "contextMismatch": another source or settlement for an asset
  hard_limit,         // "hardLimit": size or horizon outside the Make limits
  coverage,           // "coverage": the offer is outside what the policy covers
  joint_requires_ai,  // "jointRequiresAi": the structure has a condition block
  numerical,          // "numerical": the model cannot value the structure reliably
  invalid_structure,  // "invalidStructure": the offer is malformed or inconsistent
  edge_exceeds_bound, // "edgeExceedsBound": the edge leaves no valid premium
};

const util::json::Enum<Refusal>& json_enum(util::json::Tag<Refusal>);

}  // namespace agent::rfq::policy::evaluate
