/*
 * Names the single chart interval in JSON, reading it from a string or a map.
 */
#include "charts/interval.hpp"

#include "util/json/json.hpp"

namespace charts {

const util::json::Enum<Interval>& json_enum(util::json::Tag<Interval>) {
  static const auto table =
      util::json::Enum<Interval>{{Interval::one_minute, "1m"}}.unit_map_form("string or map");
  return table;
}

}  // namespace charts
