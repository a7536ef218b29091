/*
 * Binds an asset and its list of breakpoint prices to their JSON keys. The prices are neither
 * sorted nor stripped of duplicates here, so callers must not assume ascending order.
 */
#include "exchange/custom/breakpoints.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Breakpoints>& json_record(util::json::Tag<Breakpoints>) {
  static const auto record = util::json::Record<Breakpoints>("Breakpoints")
                                 .required("asset", &Breakpoints::asset)
                                 .required("prices", &Breakpoints::prices)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
