/*
 * Gives the JSON layer the three keys of the acknowledgment, all required, so that a reply without
 * `withdrawn_count` is an error and cannot be mistaken for one that withdrew 0 quotes.
 */
#include "exchange/custom/maker/withdraw_all_ack.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::maker {

const util::json::Record<WithdrawAllAck>& json_record(util::json::Tag<WithdrawAllAck>) {
  static const auto record = util::json::Record<WithdrawAllAck>("WithdrawAllAck")
                                 .required("update_id", &WithdrawAllAck::update_id)
                                 .required("withdrawn_count", &WithdrawAllAck::withdrawn_count)
                                 .required("as_of", &WithdrawAllAck::as_of)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom::maker
