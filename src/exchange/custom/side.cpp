/*
 * Pairs the two sides with their JSON texts, "buy" and "sell", in a table built once.
 */
#include "exchange/custom/side.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Enum<Side>& json_enum(util::json::Tag<Side>) {
  static const auto table =
      util::json::Enum<Side>{{Side::buy, "buy"}, {Side::sell, "sell"}}.unit_map_form("string or map");
  return table;
}

}  // namespace exchange::custom
