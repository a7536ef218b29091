#pragma once

// A maker's per-asset price band on a quote: an accept clears only while the asset's source price
// lies within max_move_bps basis points of ref_price, both ends inclusive.

#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Band {
  std::string asset;
  std::string ref_price;     // exact positive decimal text
  std::string max_move_bps;  // exact nonnegative decimal text, not an integer

  bool operator==(const Band&) const = default;
};

const util::json::Record<Band>& json_record(util::json::Tag<Band>);

}  // namespace exchange::custom
