#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/custom/candle.hpp"
#include "exchange/custom/contract.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::calculation {

// One market price handed to the code: the exact decimal text and when it was observed (Unix
// milliseconds).
struct MarketPrice {
  std::string asset;
  std::string source;
  std::string price;
  std::int64_t observed_at = 0;

  bool operator==(const MarketPrice&) const = default;
};

// The native inputs of one RFQ's calculations, as the code reads them in `inputs`.
struct Inputs {
  std::string rfq_id;
  std::uint64_t revision = 0;
  exchange::custom::Contract contract;
  std::vector<MarketPrice> prices;
  std::vector<exchange::custom::Candle> candles;

  bool operator==(const Inputs&) const = default;
};

const util::json::Record<MarketPrice>& json_record(util::json::Tag<MarketPrice>);
const util::json::Record<Inputs>& json_record(util::json::Tag<Inputs>);

// The arguments of the "calculation" tool: exactly one member, "code".
struct Request {
  std::string code;

  bool operator==(const Request&) const = default;
};

const util::json::Record<Request>& json_record(util::json::Tag<Request>);

}  // namespace agent::rfq::calculation
