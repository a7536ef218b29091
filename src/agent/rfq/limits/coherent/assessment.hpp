#pragma once

// The figures of one risk decision on a coherent read of the account: what the quote reserves,
// what the account holds and owes with it in place of the live quote, and the two limits it was
// held against. The Make lane shows them to the user as the reviewed risk of a quote.

#include <cstdint>

#include "agent/rfq/limits/usd.hpp"

namespace agent::rfq::limits::coherent {

struct Assessment {
  std::int64_t as_of = 0;                // the risk snapshot's server time, ms
  std::int64_t snapshot_expires_at = 0;  // ms
  Usd balance;                           // available plus locked
  Usd collateral;                        // the quote's reservation …
  Usd maker_fee;
  Usd total;                             // … collateral plus maker fee
  Usd current_reserved;                  // the live quote's reservation, 0 without one
  Usd aggregate_exposure;                // the account's exposure with this quote in place
  Usd per_rfq_limit;                     // ⌊balance × per-RFQ bps ÷ 10,000⌋
  Usd aggregate_limit;                   // ⌊balance × aggregate bps ÷ 10,000⌋
  bool reducing = false;                 // a live quote exists and this total is at most its own

  bool operator==(const Assessment&) const = default;
};

}  // namespace agent::rfq::limits::coherent
