/*
 * Describes the staged draft's JSON form once, as a table of keys and members built on first use.
 */
#include "lane_b/compile/stage.hpp"

#include "util/json/json.hpp"

namespace lane_b::compile {

const util::json::Record<Stage>& json_record(util::json::Tag<Stage>) {
  // Without `skip_unknown`, extra keys are refused. `Absent::omit` leaves the premium's key out
  // when there is no limit.
  static const auto record = util::json::Record<Stage>("Stage")
                                 .required("draft_id", &Stage::draft_id)
                                 .required("revision", &Stage::revision)
                                 .required("structure", &Stage::structure)
                                 .required("side", &Stage::side)
                                 .required("quote_window_s", &Stage::quote_window_s)
                                 .optional("limit_premium_usd", &Stage::limit_premium_usd,
                                           util::json::Absent::omit);
  return record;
}

}  // namespace lane_b::compile
