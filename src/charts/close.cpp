/*
 * Ties a close point to its two JSON keys, both required, through a record built once and reused.
 */
#include "charts/close.hpp"

#include "util/json/json.hpp"

namespace charts {

const util::json::Record<Close>& json_record(util::json::Tag<Close>) {
  static const auto record = util::json::Record<Close>("Close")
                                 .required("time", &Close::time)
                                 .required("close", &Close::close);
  return record;
}

}  // namespace charts
