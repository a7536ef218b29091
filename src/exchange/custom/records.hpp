#pragma once

// The account's custom post-trade records, every map keyed by fill id in byte order: the fills,
// the positions still open and the settlements. Kept by the custom market state and in the replay
// checkpoint, in the same JSON form.

#include <map>
#include <string>

#include "exchange/custom/fill.hpp"
#include "exchange/custom/position.hpp"
#include "exchange/custom/settlement.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Records {
  std::map<std::string, Fill> fills;
  std::map<std::string, Position> positions;
  std::map<std::string, Settlement> settlements;

  bool operator==(const Records&) const = default;
};

// Every member may be missing (an empty map); written always, "{}" when empty.
const util::json::Record<Records>& json_record(util::json::Tag<Records>);

}  // namespace exchange::custom
