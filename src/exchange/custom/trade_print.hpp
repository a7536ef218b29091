#pragma once

// The exchange's public, anonymous print of one committed custom trade.

#include <cstdint>
#include <string>

#include "exchange/custom/structure.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct TradePrint {
  std::string kind;  // "custom"
  std::string print_id;
  Structure structure;
  std::string premium_usd;  // exact decimal text, full size
  std::int64_t filled_at = 0;

  bool operator==(const TradePrint&) const = default;
};

const util::json::Record<TradePrint>& json_record(util::json::Tag<TradePrint>);

}  // namespace exchange::custom
