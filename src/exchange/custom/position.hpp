#pragma once

// One open custom position: the fill that opened it and the collateral reserved for it.

#include <string>

#include "exchange/custom/fill.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Position {
  std::string kind;  // "custom", kept as received
  Fill fill;
  std::string locked_usd;  // exact decimal text

  bool operator==(const Position&) const = default;
};

const util::json::Record<Position>& json_record(util::json::Tag<Position>);

}  // namespace exchange::custom
