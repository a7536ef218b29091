#pragma once

// One point of an asset's recent one-minute close series: {"time", "close"} in that order.

#include <cstdint>
#include <string>

#include "util/json/fwd.hpp"

namespace charts {

struct Close {
  std::int64_t time = 0;  // Unix ms, as the exchange's close series gives it
  std::string close;      // exact decimal text

  bool operator==(const Close&) const = default;
};

const util::json::Record<Close>& json_record(util::json::Tag<Close>);

}  // namespace charts
