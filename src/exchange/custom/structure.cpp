/*
 * Describes how the contract terms map to JSON members, with assets and payoff handled by the
 * descriptions of their own types.
 */
#include "exchange/custom/structure.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Structure>& json_record(util::json::Tag<Structure>) {
  // All five members must be present, while members not named here are skipped instead of failing
  // the read.
  static const auto record = util::json::Record<Structure>("Structure")
                                 .required("version", &Structure::version)
                                 .required("expiry", &Structure::expiry)
                                 .required("size", &Structure::size)
                                 .required("assets", &Structure::assets)
                                 .required("payoff", &Structure::payoff)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
