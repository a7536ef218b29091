#pragma once

// The bounds the exchange computed for a structure: the full-size payout bound, whether it is
// exact or conservative, and the breakpoints of each asset.

#include <string>
#include <vector>

#include "exchange/custom/breakpoints.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Computed {
  std::string max_payout_usd;  // exact decimal text
  std::string bound_kind;      // "exact" or "conservative", kept as received
  std::vector<Breakpoints> breakpoints;

  bool operator==(const Computed&) const = default;
};

const util::json::Record<Computed>& json_record(util::json::Tag<Computed>);

}  // namespace exchange::custom
