/*
 * Binds a price band to its JSON keys, leaving both numbers as text. With ref_price "100" and
 * max_move_bps "50" the band runs from 99.5 to 100.5.
 */
#include "exchange/custom/band.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Band>& json_record(util::json::Tag<Band>) {
  static const auto record = util::json::Record<Band>("Band")
                                 .required("asset", &Band::asset)
                                 .required("ref_price", &Band::ref_price)
                                 .required("max_move_bps", &Band::max_move_bps)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
