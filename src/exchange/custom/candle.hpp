#pragma once

// The final one-minute candle of one asset from one outside price source: the evidence on which a
// custom contract settled. "close" stays the exact text received, trailing zeros included.

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Candle {
  std::string source;
  std::string asset;
  std::int64_t open_time = 0;  // Unix milliseconds
  std::int64_t end_time = 0;   // Unix milliseconds, exclusive
  std::string close;           // exact decimal text

  bool operator==(const Candle&) const = default;
};

const util::json::Record<Candle>& json_record(util::json::Tag<Candle>);

}  // namespace exchange::custom
