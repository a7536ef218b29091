/*
 * Pairs each refusal reason with its bare JSON string; the unnamed Tag parameter carries no value
 * and only selects this overload by type.
 */
#include "agent/rfq/policy/evaluate/refusal.hpp"

#include "util/json/json.hpp"

namespace agent::rfq::policy::evaluate {

const util::json::Enum<Refusal>& json_enum(util::json::Tag<Refusal>) {
  // Built on the first call and shared by later ones, so callers may keep the reference; a new
  // enumerator needs its own row.
  static const util::json::Enum<Refusal> table{
      {Refusal::stopped, "stopped"},
      {Refusal::resume_required, "resumeRequired"},
      {Refusal::clock_unavailable, "clockUnavailable"},
      {Refusal::expired, "expired"},
      {Refusal::stale_price, "stalePrice"},
      {Refusal::price_unavailable, "priceUnavailable"},
      {Refusal::model_expired, "modelExpired"},
      {Refusal::asset_not_allowed, "assetNotAllowed"},
      {Refusal::context_mismatch, "contextMismatch"},
      {Refusal::hard_limit, "hardLimit"},
      {Refusal::coverage, "coverage"},
      {Refusal::joint_requires_ai, "jointRequiresAi"},
      {Refusal::numerical, "numerical"},
      {Refusal::invalid_structure, "invalidStructure"},
      {Refusal::edge_exceeds_bound, "edgeExceedsBound"},
  };
  return table;
}

}  // namespace agent::rfq::policy::evaluate
