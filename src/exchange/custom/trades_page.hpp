#pragma once

// A page of public trade prints, newest first, with the cursor of the next page (none on the
// last one).

#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/trade_print.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct TradesPage {
  std::vector<TradePrint> data;
  std::optional<std::string> next_cursor;

  bool operator==(const TradesPage&) const = default;
};

const util::json::Record<TradesPage>& json_record(util::json::Tag<TradesPage>);

}  // namespace exchange::custom
