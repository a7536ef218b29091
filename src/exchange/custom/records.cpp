/*
 * Maps the three post-trade maps to JSON, each defaulted on its own: a text with only `fills`
 * loads those fills and leaves positions and settlements empty.
 */
#include "exchange/custom/records.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Records>& json_record(util::json::Tag<Records>) {
  static const auto record = util::json::Record<Records>("Records")
                                 .defaulted("fills", &Records::fills)
                                 .defaulted("positions", &Records::positions)
                                 .defaulted("settlements", &Records::settlements)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
