/*
 * Binds the three members of Computed to their JSON keys, all of them required, in one
 * function-local record that is built on the first call and handed out by reference afterwards.
 */
#include "exchange/custom/computed.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Computed>& json_record(util::json::Tag<Computed>) {
  static const auto record = util::json::Record<Computed>("Computed")
                                 .required("max_payout_usd", &Computed::max_payout_usd)
                                 .required("bound_kind", &Computed::bound_kind)
                                 .required("breakpoints", &Computed::breakpoints)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
