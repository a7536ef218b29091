/*
 * Defines the JSON form of the utilization within a settings record, for reading and writing.
 * `Settings::decode` reads through these tables after the reason has been rewritten, and
 * `Settings::check` writes through them before running the schema. They fix only the keys and
 * which may be none; rules about values belong to the schema, and the match of versions to
 * `check`.
 */
#include "exchange_maker_risk/utilization.hpp"

#include "util/json/json.hpp"

namespace exchange_maker_risk {

// Either end of the range may be none by itself; nothing here ties the two to each other or to
// `status`.
const util::json::Record<Coverage>& json_record(util::json::Tag<Coverage>) {
  static const auto record = util::json::Record<Coverage>("Coverage")
                                 .required("status", &Coverage::status)
                                 .required("source", &Coverage::source)
                                 .optional("from_exclusive", &Coverage::from_exclusive)
                                 .optional("through_inclusive", &Coverage::through_inclusive);
  return record;
}

// All three figures are optional, and none is distinct from 0. The remaining quantity is taken as
// given, not computed from the other two.
const util::json::Record<Quota>& json_record(util::json::Tag<Quota>) {
  static const auto record = util::json::Record<Quota>("Quota")
                                 .optional("limit", &Quota::limit)
                                 .optional("filled_quantity", &Quota::filled_quantity)
                                 .optional("remaining_quantity", &Quota::remaining_quantity);
  return record;
}

// Asset and horizon are plain members here, whereas `Policy` uses them as nested map keys.
const util::json::Record<UsageBucket>& json_record(util::json::Tag<UsageBucket>) {
  static const auto record = util::json::Record<UsageBucket>("UsageBucket")
                                 .required("asset", &UsageBucket::asset)
                                 .required("horizon_s", &UsageBucket::horizon_s)
                                 .required("above", &UsageBucket::above)
                                 .required("below", &UsageBucket::below)
                                 .required("quota", &UsageBucket::quota);
  return record;
}

// `policy_version` repeats the version of the enclosing settings and must equal it.
const util::json::Record<Utilization>& json_record(util::json::Tag<Utilization>) {
  static const auto record =
      util::json::Record<Utilization>("Utilization")
          .required("as_of", &Utilization::as_of)
          .required("policy_version", &Utilization::policy_version)
          .required("enforcement", &Utilization::enforcement)
          .optional("reason", &Utilization::reason)
          .optional("rolling_window_s", &Utilization::rolling_window_s)
          .optional("window_start_exclusive", &Utilization::window_start_exclusive)
          .required("coverage", &Utilization::coverage)
          .required("account", &Utilization::account)
          .required("buckets", &Utilization::buckets);
  return record;
}

}  // namespace exchange_maker_risk
