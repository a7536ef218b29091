/*
 * Maps a reason to JSON; code, detail and rule must all be present, while an absent `asset` loses
 * its key, so a reason tied to no asset is written with three keys.
 */
#include "exchange/custom/reason.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Reason>& json_record(util::json::Tag<Reason>) {
  static const auto record = util::json::Record<Reason>("Reason")
                                 .required("code", &Reason::code)
                                 .required("detail", &Reason::detail)
                                 .required("rule", &Reason::rule)
                                 .optional("asset", &Reason::asset, util::json::Absent::omit)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
