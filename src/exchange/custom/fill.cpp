/*
 * Lists the JSON keys of a fill in one static record built on first use. Eleven keys are required;
 * "client_rfq_id" and "agent_id" are optional, matching the two std::optional members. "kind" and
 * "role" are bound to plain strings, so the table itself names no permitted values for them, while
 * the contract, side and losses are bound to members of their own types.
 */
#include "exchange/custom/fill.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>) {
  static const auto record = util::json::Record<Fill>("Fill")
                                 .required("kind", &Fill::kind)
                                 .required("fill_id", &Fill::fill_id)
                                 .required("rfq_id", &Fill::rfq_id)
                                 .optional("client_rfq_id", &Fill::client_rfq_id)  // none as null
                                 .required("contract_id", &Fill::contract_id)
                                 .required("contract", &Fill::contract)
                                 .required("role", &Fill::role)
                                 .required("side", &Fill::side)
                                 .required("premium_usd", &Fill::premium_usd)
                                 .required("losses", &Fill::losses)
                                 .required("fee", &Fill::fee)
                                 .required("filled_at", &Fill::filled_at)
                                 .optional("agent_id", &Fill::agent_id)  // none as null
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
