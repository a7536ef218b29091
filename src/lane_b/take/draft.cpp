/*
 * Maps Draft to and from JSON through one record built on first use. Only limit_premium_usd is
 * optional; an empty description must still be sent as a key, since the others are required.
 */
#include "lane_b/take/draft.hpp"

#include "util/json/json.hpp"

namespace lane_b::take {

const util::json::Record<Draft>& json_record(util::json::Tag<Draft>) {
  static const auto record = util::json::Record<Draft>("Draft")
                                 .required("structure", &Draft::structure)
                                 .required("side", &Draft::side)
                                 .required("quote_window_s", &Draft::quote_window_s)
                                 .optional("limit_premium_usd", &Draft::limit_premium_usd)
                                 .required("description", &Draft::description);
  return record;
}

}  // namespace lane_b::take
