/*
 * Binds an RFQ closure to its JSON keys. The reason is given no Absent::omit, unlike the optional
 * members of Ack, so its key is still written, as null, when there is none.
 */
#include "exchange/custom/closed.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Closed>& json_record(util::json::Tag<Closed>) {
  static const auto record = util::json::Record<Closed>("Closed")
                                 .required("rfq_id", &Closed::rfq_id)
                                 .required("status", &Closed::status)
                                 .optional("reason", &Closed::reason)
                                 .required("updated_at", &Closed::updated_at)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
