#pragma once

// What pricing reads of the market and the Make lane at one instant (a fresh read), what a
// pricing produces (the terms of one quote), and the reviewed policy it prices with.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/rfq/limits/usd.hpp"
#include "agent/rfq/policy/evaluate/market_price.hpp"
#include "exchange/custom/band.hpp"
#include "exchange/custom/candle.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace agent::rfq::policy {
struct Compiled;
}

namespace agent::rfq::orchestration {

// One set of fresh market facts. Frames age at once and are never stored.
struct Frame {
  std::vector<lane_b::make::types::MakeAsset> assets;  // with their tick sizes
  std::vector<policy::evaluate::MarketPrice> prices;
  std::vector<exchange::custom::Candle> candles;       // recent one-minute candles
  std::int64_t now = 0;                                // the exchange's server time, ms
  std::uint64_t configuration_revision = 0;
  bool capable = false;     // the Make lane can use the custom RFQ market now
  bool stopped = false;     // the exchange stop is in force
  bool publishing = false;  // the Make publication gate is enabled

  bool operator==(const Frame&) const = default;
};

// The terms of one quote as a pricing produced them.
struct QuoteTerms {
  std::vector<exchange::custom::Band> bands;
  limits::Usd premium;          // micro-USD
  std::int64_t valid_until = 0;  // server time, ms

  bool operator==(const QuoteTerms&) const = default;
};

// The reviewed active policy, compiled, with its revision's version and asOf.
struct Policy {
  std::shared_ptr<const policy::Compiled> compiled;
  std::uint64_t version = 0;
  std::int64_t as_of = 0;  // ms
};

}  // namespace agent::rfq::orchestration
