#pragma once

// One executed custom trade as the exchange projects it to the account that receives it. A fill
// is immutable once issued: the program reads, keeps, compares and writes it, never makes one.
// Written with every key, absent identifiers as null.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/contract.hpp"
#include "exchange/custom/losses.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Fill {
  std::string kind;  // "custom", kept as received
  std::string fill_id;
  std::string rfq_id;
  std::optional<std::string> client_rfq_id;  // the requester's own id; none for a maker
  std::string contract_id;
  Contract contract;
  std::string role;         // "maker" or "requester", kept as received
  Side side = Side::buy;    // the receiving account's exposure
  std::string premium_usd;  // exact decimal text, full size
  Losses losses;
  std::int64_t fee = 0;                 // micro-USD
  std::int64_t filled_at = 0;           // Unix milliseconds of the clearing batch
  std::optional<std::string> agent_id;  // the credential that traded; none from the web site

  bool operator==(const Fill&) const = default;
};

const util::json::Record<Fill>& json_record(util::json::Tag<Fill>);

}  // namespace exchange::custom
