#pragma once

// The settlement of one maker fill as the activity limits use it.

#include <optional>

#include "maker_risk/ledger/fill_record.hpp"
#include "maker_terminal/pnl/cash_settlement.hpp"
#include "util/json/fwd.hpp"

namespace maker_risk::ledger {

struct BudgetSettlement {
  maker_terminal::pnl::CashSettlement cash;
  std::optional<CashTerms> basis;  // the settled fill's terms, when known

  // A maker settlement with proper ids, symbol, quantity and non-negative time and amounts, whose
  // basis (when present) is of the same contract and readable.
  bool valid() const;

  bool operator==(const BudgetSettlement&) const = default;
};

const util::json::Record<BudgetSettlement>& json_record(util::json::Tag<BudgetSettlement>);

}  // namespace maker_risk::ledger
