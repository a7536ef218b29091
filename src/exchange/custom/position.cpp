/*
 * Maps an open position to JSON with its fill nested whole under `fill`; all three keys are
 * required, so a position never loads without its fill or collateral.
 */
#include "exchange/custom/position.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Position>& json_record(util::json::Tag<Position>) {
  static const auto record = util::json::Record<Position>("Position")
                                 .required("kind", &Position::kind)
                                 .required("fill", &Position::fill)
                                 .required("locked_usd", &Position::locked_usd)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
