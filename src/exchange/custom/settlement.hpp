#pragma once

// How one custom fill ended: settled on the final candles of its assets ("settled"), or void
// ("no_result") when a candle was missing. The program computes none of its amounts; it checks
// only that a settlement repeats the immutable terms of its fill (matching_settlement).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/contract.hpp"
#include "exchange/custom/fill.hpp"
#include "exchange/custom/settlement_asset.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::custom {

struct Settlement {
  std::string kind;  // "custom", kept as received
  std::string fill_id;
  std::string rfq_id;
  std::string contract_id;
  Contract contract;
  std::string role;
  Side side = Side::buy;
  std::int64_t settled_at = 0;  // Unix milliseconds
  std::vector<SettlementAsset> assets;
  std::optional<std::string> payoff_usd;  // exact decimal text; none when void
  std::int64_t payout = 0;                // micro-USD
  std::int64_t fee_refund = 0;            // micro-USD
  std::string outcome;                    // "settled" or "no_result", kept as received

  bool operator==(const Settlement&) const = default;
};

const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>);

// Succeeds when the settlement repeats the fill's ids, contract, role and side exactly;
// otherwise "Custom settlement did not match immutable fill".
util::Status matching_settlement(const Fill& fill, const Settlement& settlement);

}  // namespace exchange::custom
