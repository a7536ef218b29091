/*
 * Describes how TakeAvailability maps to JSON: the record is built on the first call and shared by
 * reference afterwards, and only `ready` is a required key.
 */
#include "agent/runner/take_availability.hpp"

#include "util/json/json.hpp"

namespace agent::runner {

const util::json::Record<TakeAvailability>& json_record(util::json::Tag<TakeAvailability>) {
  static const auto record = util::json::Record<TakeAvailability>("TakeAvailability")
                                 .required("ready", &TakeAvailability::ready)
                                 .optional("kind", &TakeAvailability::kind)
                                 .optional("reason", &TakeAvailability::reason);
  return record;
}

}  // namespace agent::runner
