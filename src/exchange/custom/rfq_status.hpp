#pragma once

// The requester's complete snapshot of one of its own custom RFQs: the contract, the side, the
// quote window, the optional premium limit, the status with its reason, the accepted quote, the
// anonymous quotes made on it and, once it has traded, its fill. It never names a maker.
//
// Written with `limit_premium_usd` left out when absent, and `reason`, the accepted quote's id
// and version and `fill` as null when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/contract.hpp"
#include "exchange/custom/fill.hpp"
#include "exchange/custom/quote.hpp"
#include "exchange/custom/reason.hpp"
#include "exchange/custom/side.hpp"
#include "exchange/custom/status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct RfqStatus {
  std::string rfq_id;
  std::string client_rfq_id;  // the requester's own identifier
  Contract contract;
  Side side = Side::buy;  // the requester's side
  std::int64_t created_at = 0;      // Unix milliseconds
  std::int64_t window_ends_at = 0;  // Unix milliseconds: the end of the quote window
  // A buy trades only at or below it, a sell only at or above it; none: no limit.
  std::optional<std::string> limit_premium_usd;
  RequestStatus status = RequestStatus::open;
  std::optional<Reason> reason;
  std::optional<std::string> accepted_quote_id;
  std::optional<std::uint64_t> accepted_quote_version;
  std::vector<Quote> quotes;
  std::optional<Fill> fill;  // the one fill of a filled RFQ
  std::int64_t updated_at = 0;  // Unix milliseconds: orders snapshots of one RFQ

  bool operator==(const RfqStatus&) const = default;
};

const util::json::Record<RfqStatus>& json_record(util::json::Tag<RfqStatus>);

// "filled", "rejected", "expired" and "cancelled": an RFQ in one of them never changes again.
bool is_terminal(RequestStatus status);

}  // namespace exchange::custom
