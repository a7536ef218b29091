/*
 * Maps a standard trade and its settlement between JSON and their structs, member by member. Both
 * records hold a nested contract, and a settlement may also hold the candle it was settled on,
 * which goes through the Candle record of the market feed. Nothing here compares one member with
 * another or checks a value's meaning.
 */
#include "exchange/protocol/wire/fill.hpp"

#include "util/json/json.hpp"

namespace exchange::protocol::wire {

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>) {
  // client_rfq_id and agent_id are the two members a fill may lack; they are std::optional in the
  // struct, so a missing one stays distinct from an empty string.
  static const auto record = util::json::Record<Fill>("Fill")
                                 .required("fill_id", &Fill::fill_id)
                                 .required("rfq_id", &Fill::rfq_id)
                                 .optional("client_rfq_id", &Fill::client_rfq_id)
                                 .required("contract_id", &Fill::contract_id)
                                 .required("contract", &Fill::contract)
                                 .required("role", &Fill::role)
                                 .required("size", &Fill::size)
                                 .required("price", &Fill::price)
                                 .required("fee", &Fill::fee)
                                 .required("filled_at", &Fill::filled_at)
                                 .optional("agent_id", &Fill::agent_id)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>) {
  // Shares its identifying members with Fill but carries neither price nor fee, so code that needs
  // those must have the fill as well. Only the candle may be missing; the outcome itself is
  // required even when there was no result.
  static const auto record = util::json::Record<Settlement>("Settlement")
                                 .required("fill_id", &Settlement::fill_id)
                                 .required("rfq_id", &Settlement::rfq_id)
                                 .required("contract_id", &Settlement::contract_id)
                                 .required("contract", &Settlement::contract)
                                 .required("role", &Settlement::role)
                                 .required("size", &Settlement::size)
                                 .required("settled_at", &Settlement::settled_at)
                                 .required("payout", &Settlement::payout)
                                 .required("fee_refund", &Settlement::fee_refund)
                                 .required("outcome", &Settlement::outcome)
                                 .optional("settlement_candle", &Settlement::settlement_candle)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::protocol::wire
