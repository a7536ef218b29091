#pragma once

// One cash settlement of a standard digital contract as the exchange protocol captured it, and
// the exact money readers that price fills against it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/int128.hpp"
#include "util/json/fwd.hpp"

namespace maker_terminal {
struct Fill;
}  // namespace maker_terminal

namespace maker_terminal::pnl {

struct CashSettlement {
  std::string id;  // the id of the fill it settles
  std::string asset;
  std::string contract_id;
  std::string role;  // "maker" or "requester"
  std::uint64_t quantity = 0;
  std::int64_t settled_at_ms = 0;
  std::int64_t payout_micros = 0;
  std::int64_t fee_refund_micros = 0;

  bool operator==(const CashSettlement&) const = default;
};

// An exact non-negative USD decimal ("12.5", "5.", "007.000001"; at most six fraction digits, no
// sign, exponent or space) as micro-USD; nothing for anything else or beyond the 128-bit range.
std::optional<util::Int128> micro_usd(std::string_view text);

// A fill's cost including its fee, in micro-USD: per contract the price for a requester and
// 1 USD minus the price for a maker, times the quantity, plus the fee. Nothing for an unreadable
// price or fee, a price above 1 USD, another role, or an overflow.
std::optional<util::Int128> inclusive_basis(const Fill& fill);

// Read from the replay checkpoint (every key required, unknown and repeated keys refused) and
// written compactly in declaration order.
const util::json::Record<CashSettlement>& json_record(util::json::Tag<CashSettlement>);

}  // namespace maker_terminal::pnl
