/*
 * Tells the JSON layer how to map an availability: two required keys and an optional reason, in a
 * record built on first use and then reused.
 */
#include "agent/rfq/profile/availability.hpp"

#include "util/json/json.hpp"

namespace agent::rfq::profile {

const util::json::Record<Availability>& json_record(util::json::Tag<Availability>) {
  static const auto record = util::json::Record<Availability>("Availability")
                                 .required("kind", &Availability::kind)
                                 .required("enabled", &Availability::enabled)
                                 .optional("reason", &Availability::reason);
  return record;
}

}  // namespace agent::rfq::profile
