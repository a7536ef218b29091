#pragma once

// The terms of a custom contract as the exchange states them: version, expiry, size, the assets
// with their sources and settlement rules, and the payoff. Texts stay exactly as received, so
// "2" and "2.0" are different sizes, and asset rows in another order make another structure.

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/custom/asset_context.hpp"
#include "exchange/custom/payoff.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Structure {
  std::string version;      // "structure/v1"
  std::int64_t expiry = 0;  // Unix milliseconds, a whole minute
  std::string size;         // exact positive decimal text
  std::vector<AssetContext> assets;
  Payoff payoff;

  bool operator==(const Structure&) const = default;
};

const util::json::Record<Structure>& json_record(util::json::Tag<Structure>);

}  // namespace exchange::custom
