/*
 * Maps the answer to an intent to JSON: the response table reads the time and the list, and each
 * list element goes through the candidate table.
 */
#include "exchange/custom/intent.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<IntentCandidate>& json_record(util::json::Tag<IntentCandidate>) {
  static const auto record =
      util::json::Record<IntentCandidate>("IntentCandidate")
          .required("contract", &IntentCandidate::contract)
          .required("side", &IntentCandidate::side)
          .required("quote_window_s", &IntentCandidate::quote_window_s)
          .optional("limit_premium_usd", &IntentCandidate::limit_premium_usd,
                    util::json::Absent::omit)
          .required("echo", &IntentCandidate::echo)
          .skip_unknown();
  return record;
}

// Only the presence of the list is required here; the bound of one to three candidates is not part
// of this table, so an empty list is not refused by it.
const util::json::Record<IntentResponse>& json_record(util::json::Tag<IntentResponse>) {
  static const auto record = util::json::Record<IntentResponse>("IntentResponse")
                                 .required("now", &IntentResponse::now)
                                 .required("candidates", &IntentResponse::candidates)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
