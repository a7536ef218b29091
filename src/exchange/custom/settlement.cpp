/*
 * Ties the JSON keys of a settlement to the members of its struct, and compares a settlement with
 * its fill. The comparison works on two structs already in memory and neither reads JSON nor
 * changes them.
 */
#include "exchange/custom/settlement.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>) {
  // Built on the first call and shared by later ones, so the returned reference stays valid. A
  // member added to the struct is not picked up by itself; it needs an entry here.
  static const auto record = util::json::Record<Settlement>("Settlement")
                                 .required("kind", &Settlement::kind)
                                 .required("fill_id", &Settlement::fill_id)
                                 .required("rfq_id", &Settlement::rfq_id)
                                 .required("contract_id", &Settlement::contract_id)
                                 .required("contract", &Settlement::contract)
                                 .required("role", &Settlement::role)
                                 .required("side", &Settlement::side)
                                 .required("settled_at", &Settlement::settled_at)
                                 .required("assets", &Settlement::assets)
                                 .optional("payoff_usd", &Settlement::payoff_usd)  // none as null
                                 .required("payout", &Settlement::payout)
                                 .required("fee_refund", &Settlement::fee_refund)
                                 .required("outcome", &Settlement::outcome)
                                 .skip_unknown();
  return record;
}

// All seven comparisons must hold. Of the contract, `structure` and `computed` are compared one by
// one rather than the object as a whole. With equal ids and contract but a different side, the
// settlement is refused; a different payout or fee refund plays no part.
util::Status matching_settlement(const Fill& fill, const Settlement& settlement) {
  // The terms a fill fixed for good; the settlement's own outcome is not compared.
  const bool same = settlement.fill_id == fill.fill_id && settlement.rfq_id == fill.rfq_id &&
                    settlement.contract_id == fill.contract_id &&
                    settlement.contract.structure == fill.contract.structure &&
                    settlement.contract.computed == fill.contract.computed &&
                    settlement.role == fill.role && settlement.side == fill.side;
  if (!same) return util::fail("Custom settlement did not match immutable fill");
  return {};
}

}  // namespace exchange::custom
