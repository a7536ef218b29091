/*
 * Maps Confirmation to and from JSON through one record, built on the first call and shared by
 * later ones. All five keys are required; a new struct field reaches the page only once it is
 * added here.
 */
#include "lane_b/take/confirmation.hpp"

#include "util/json/json.hpp"

namespace lane_b::take {

const util::json::Record<Confirmation>& json_record(util::json::Tag<Confirmation>) {
  static const auto record = util::json::Record<Confirmation>("Confirmation")
                                 .required("token", &Confirmation::token)
                                 .required("request", &Confirmation::request)
                                 .required("quote", &Confirmation::quote)
                                 .required("fee_usd", &Confirmation::fee_usd)
                                 .required("collateral_usd", &Confirmation::collateral_usd);
  return record;
}

}  // namespace lane_b::take
