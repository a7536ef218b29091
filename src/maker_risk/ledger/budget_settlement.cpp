/*
 * Decides whether a settlement may enter the ledger and defines its JSON form; Ledger::settle
 * checks valid before storing, and Ledger::valid checks the stored entries again.
 */
#include "maker_risk/ledger/budget_settlement.hpp"

#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace maker_risk::ledger {

bool BudgetSettlement::valid() const {
  if (!identifier(cash.id) || cash.role != "maker" || !asset_symbol(cash.asset) ||
      !identifier(cash.contract_id) || !whole_quantity(cash.quantity)) {
    return false;
  }
  if (cash.settled_at_ms < 0 || cash.payout_micros < 0 || cash.fee_refund_micros < 0) return false;
  // A missing basis is accepted because a settlement can arrive before its fill; Ledger::record
  // later settles again to supply it.
  return !basis || (basis->contract_id == cash.contract_id && basis->basis().has_value());
}

const util::json::Record<BudgetSettlement>& json_record(util::json::Tag<BudgetSettlement>) {
  static const auto record = util::json::Record<BudgetSettlement>("BudgetSettlement")
                                 .required("cash", &BudgetSettlement::cash)
                                 .optional("basis", &BudgetSettlement::basis);
  return record;
}

}  // namespace maker_risk::ledger
