/*
 * Binds an acknowledgment's members to their JSON keys in one shared table. Only the three echoed
 * basics are required; the rest take Absent::omit, so an acceptance without an error is written
 * with no "error" key at all.
 */
#include "exchange/custom/ack.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Ack>& json_record(util::json::Tag<Ack>) {
  using util::json::Absent;
  static const auto record =
      util::json::Record<Ack>("Ack")
          .required("update_id", &Ack::update_id)
          .required("operation", &Ack::operation)
          .required("status", &Ack::status)
          .optional("subscription_id", &Ack::subscription_id, Absent::omit)
          .optional("rfq_id", &Ack::rfq_id, Absent::omit)
          .optional("quote_id", &Ack::quote_id, Absent::omit)
          .optional("version", &Ack::version, Absent::omit)
          .optional("error", &Ack::error, Absent::omit)
          .skip_unknown();
  return record;
}

}  // namespace exchange::custom
