#pragma once

// A fill of a standard digital contract as the exchange sent it, with the terms of its contract:
// what the maker terminal lists, and what the fill ledger and the P&L ledger price.

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace maker_terminal {

// The terms of the contract a fill was on. Texts exactly as the exchange sent them.
struct Leg {
  std::string source;
  std::string asset;
  std::string comparison;  // "above" or "below"
  std::string strike;      // decimal text
  std::int64_t expiry_ms = 0;

  bool operator==(const Leg&) const = default;
};

struct Fill {
  std::string id;
  std::uint64_t display_id = 0;  // the exchange's numeric id of the fill
  std::string contract_id;
  std::string role;  // "maker" or "requester" for the fills that risk and P&L use
  std::int64_t filled_at_ms = 0;
  Leg leg;
  std::uint64_t quantity = 0;
  std::string price;    // USD per contract, decimal text
  std::string fee_usd;  // decimal text

  bool operator==(const Fill&) const = default;
};

const util::json::Record<Leg>& json_record(util::json::Tag<Leg>);
const util::json::Record<Fill>& json_record(util::json::Tag<Fill>);

}  // namespace maker_terminal
