#pragma once

// A standard contract: a binary contract on one asset that pays by where one source's one-minute
// close stands against a strike at expiry. The records keep what the exchange sent; the contract
// check and the display form give it meaning.

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/protocol/wire/enums.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange::protocol::wire {

struct Leg {
  Source source = Source::binance_spot;
  std::string asset;
  std::string op;      // ">=" (above) or "<=" (below)
  std::string strike;  // exact decimal text
  std::int64_t T = 0;  // expiry, Unix ms (the key is the upper-case "T")

  bool operator==(const Leg&) const = default;
};

struct Contract {
  std::string payoff;     // only "binary" is valid
  std::string combine;    // only "all" is valid
  std::vector<Leg> legs;  // exactly one is valid

  bool operator==(const Contract&) const = default;
};

// The display form of a valid contract.
struct ContractDisplay {
  std::string asset;
  std::string strike;  // copied unchanged
  std::string expiry;  // the leg's T as UTC text
  bool below = false;  // op "<="

  bool operator==(const ContractDisplay&) const = default;
};

// Payoff "binary", combine "all", exactly one leg with an asset name, an op ">=" or "<=", a
// canonical positive decimal strike and a T in 0 ..= 2^53 - 1, tested in that order; otherwise
// "Exchange sent an invalid message".
util::Status validate_contract(const Contract& contract);

// validate_contract, then the single leg shown; fails when the check or the UTC text fails.
util::Result<ContractDisplay> contract(const Contract& contract);

const util::json::Record<Leg>& json_record(util::json::Tag<Leg>);
const util::json::Record<Contract>& json_record(util::json::Tag<Contract>);

}  // namespace exchange::protocol::wire
