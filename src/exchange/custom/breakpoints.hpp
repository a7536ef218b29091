#pragma once

// The source prices of one asset at which a structure's payoff can change, in the order the
// exchange gave them.

#include <string>
#include <vector>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Breakpoints {
  std::string asset;
  std::vector<std::string> prices;  // exact decimal texts

  bool operator==(const Breakpoints&) const = default;
};

const util::json::Record<Breakpoints>& json_record(util::json::Tag<Breakpoints>);

}  // namespace exchange::custom
