#pragma once

// The taker's draft of one request for quotes: the exchange's contract structure, the side, the
// quote window, an optional premium limit and the user's own description. Written with every key,
// a missing limit as null; read refusing any key it does not list.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/side.hpp"
#include "exchange/custom/structure.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

struct Draft {
  exchange::custom::Structure structure;
  exchange::custom::Side side = exchange::custom::Side::buy;
  std::uint64_t quote_window_s = 0;
  std::optional<std::string> limit_premium_usd;  // exact decimal of US dollars; none: no limit
  std::string description;

  // Every field counts, the description and the limit included.
  bool operator==(const Draft&) const = default;
};

const util::json::Record<Draft>& json_record(util::json::Tag<Draft>);

}  // namespace lane_b::take
