#pragma once

// The per-unit payoff of a structure: the sum of its blocks' payouts, in the order given.

#include <vector>

#include "exchange/custom/block.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Payoff {
  std::vector<Block> sum;

  bool operator==(const Payoff&) const = default;
};

const util::json::Record<Payoff>& json_record(util::json::Tag<Payoff>);

}  // namespace exchange::custom
