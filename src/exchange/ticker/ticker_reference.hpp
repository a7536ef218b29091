#pragma once

// The reference price of one asset and the newest one-minute period it covers, as the exchange
// snapshot shows it under "tickerReferences": {"price", "newestMinute"}.

#include <cstdint>

#include "util/json/fwd.hpp"

namespace exchange::ticker {

struct TickerReference {
  double price = 0;  // not finite: written as null
  std::int64_t newest_minute = 0;

  bool operator==(const TickerReference&) const = default;
};

const util::json::Record<TickerReference>& json_record(util::json::Tag<TickerReference>);

}  // namespace exchange::ticker
