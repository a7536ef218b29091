#pragma once

// Fills shared by the ledger and activity tests.

#include <cstdint>
#include <string>

#include "maker_risk/ledger/fill_record.hpp"

namespace maker_risk::fixtures {

inline constexpr std::int64_t kDay = 86'400'000;
// A whole UTC day, so that midnight edges are easy to place.
inline constexpr std::int64_t kMidnight = 20'000 * kDay;

// An admissible fill of 3 contracts expiring a minute after it was filled.
inline ledger::FillRecord fill(std::string id, std::int64_t filled_at, bool maker = true,
                               std::string asset = "BTC") {
  ledger::FillRecord f;
  f.id = std::move(id);
  f.display_id = 7;
  f.asset = std::move(asset);
  f.source = "binance-spot";
  f.above = true;
  f.strike = "65000.5";
  f.filled_at_ms = filled_at;
  f.expiry_ms = filled_at + 60'000;
  f.size = 3;
  f.maker = maker;
  return f;
}

}  // namespace maker_risk::fixtures
