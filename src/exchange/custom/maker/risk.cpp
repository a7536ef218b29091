/*
 * Reads the maker's risk snapshot and estimates the exchange's current time from it, refusing once
 * the snapshot has expired.
 */
#include "exchange/custom/maker/risk.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "agent/rfq/limits/usd_json.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::maker {

const util::json::Record<Risk>& json_record(util::json::Tag<Risk>) {
  static const auto record =
      util::json::Record<Risk>("Risk")
          .required("as_of", &Risk::as_of)
          .required("snapshot_expires_at", &Risk::snapshot_expires_at)
          .required("balance_available_usd", &Risk::balance_available_usd)
          .required("balance_locked_usd", &Risk::balance_locked_usd)
          .required("open_custom_position_collateral_usd", &Risk::open_custom_position_collateral_usd)
          .required("live_quote_count", &Risk::live_quote_count)
          .required("live_quote_required_collateral_usd", &Risk::live_quote_required_collateral_usd)
          .required("live_quote_locked_usd", &Risk::live_quote_locked_usd)
          .skip_unknown();
  return record;
}

// Adds the local time since `started` to as_of, so the two machines' clocks are never compared.
// With as_of 1,000,000 and expiry 1,060,000, 59,999 ms give 1,059,999, while 60,000 ms fail, as
// the expiry itself is excluded.
util::Result<std::int64_t> FreshRisk::server_now(std::int64_t floor) const {
  const auto expired = util::fail("Expired custom risk snapshot");
  const auto since = clock->now() - started;
  // A clock reading before `started` counts as zero, so the result never falls below as_of.
  const auto elapsed =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  std::int64_t t = 0;
  if (__builtin_add_overflow(risk.as_of, elapsed, &t)) return expired;
  // The floor can only move the time forward, and a floor at or past the expiry fails too.
  const std::int64_t now = std::max(floor, t);
  if (now < risk.snapshot_expires_at) return now;
  return expired;
}

}  // namespace exchange::custom::maker
