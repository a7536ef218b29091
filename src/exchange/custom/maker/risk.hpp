#pragma once

// The account's balances and tied-up collateral at one instant ("custom_risk"), and that snapshot
// kept with the monotonic instant its request started, which turns it into the exchange's time for
// the rest of its 60-second life.

#include <cstdint>

#include "agent/rfq/limits/usd.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::custom::maker {

using agent::rfq::limits::Usd;

struct Risk {
  std::int64_t as_of = 0;
  std::int64_t snapshot_expires_at = 0;  // as_of + 60,000, checked by the gateway
  Usd balance_available_usd;
  Usd balance_locked_usd;
  Usd open_custom_position_collateral_usd;
  std::uint64_t live_quote_count = 0;
  Usd live_quote_required_collateral_usd;
  Usd live_quote_locked_usd;

  bool operator==(const Risk&) const = default;
};

const util::json::Record<Risk>& json_record(util::json::Tag<Risk>);

// A risk snapshot and the monotonic instant taken just before its request was sent. In memory only.
struct FreshRisk {
  Risk risk;
  util::async::Clock::time_point started;
  const util::async::Clock* clock = &util::async::Clock::steady();

  // The exchange's time now: as_of plus the monotonic time since `started` (whole milliseconds),
  // never below `floor`, always strictly before `snapshot_expires_at`. Otherwise, and on any
  // overflow, "Expired custom risk snapshot".
  util::Result<std::int64_t> server_now(std::int64_t floor) const;
};

}  // namespace exchange::custom::maker
