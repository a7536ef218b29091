/*
 * Gives the JSON layer the withdraw-all's single key; it is required, so a missing `update_id`
 * fails instead of reading as 0.
 */
#include "exchange/custom/maker/withdraw_all.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::maker {

const util::json::Record<WithdrawAll>& json_record(util::json::Tag<WithdrawAll>) {
  static const auto record = util::json::Record<WithdrawAll>("WithdrawAll")
                                 .required("update_id", &WithdrawAll::update_id)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom::maker
