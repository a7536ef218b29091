#pragma once

// One standard trade as the exchange projects it to the receiving account, and its settlement at
// expiry. The readers keep what was sent (a fee may be negative, an outcome any text); the frame
// checks of the payload dispatcher (decode.hpp) apply to "fill" and "settlement" frames only, not
// to history or positions pages.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/protocol/wire/contract.hpp"
#include "exchange/protocol/wire/market.hpp"
#include "util/json/fwd.hpp"

namespace exchange::protocol::wire {

struct Fill {
  std::string fill_id;
  std::string rfq_id;
  std::optional<std::string> client_rfq_id;  // none for the maker
  std::string contract_id;
  Contract contract;
  std::string role;                     // "maker" or "requester", kept as sent
  std::uint64_t size = 0;               // whole contracts
  std::uint16_t price = 0;              // thousandths of a dollar per contract
  std::int64_t fee = 0;                 // micro-USD
  std::int64_t filled_at = 0;           // Unix ms
  std::optional<std::string> agent_id;  // none for a trade made on the web

  bool operator==(const Fill&) const = default;
};

struct Settlement {
  std::string fill_id;
  std::string rfq_id;
  std::string contract_id;
  Contract contract;
  std::string role;
  std::uint64_t size = 0;
  std::int64_t settled_at = 0;              // Unix ms
  std::int64_t payout = 0;                  // micro-USD
  std::int64_t fee_refund = 0;              // micro-USD
  std::string outcome;                      // "win", "loss" or "no_result" on a checked frame
  std::optional<Candle> settlement_candle;  // none when there was no result

  bool operator==(const Settlement&) const = default;
};

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>);
const util::json::Record<Settlement>& json_record(util::json::Tag<Settlement>);

}  // namespace exchange::protocol::wire
