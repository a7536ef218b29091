/*
 * Describes the JSON form of a public trade print, leaving the nested contract terms to the
 * description of `Structure`.
 */
#include "exchange/custom/trade_print.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<TradePrint>& json_record(util::json::Tag<TradePrint>) {
  // A print lacking one of these members is refused; additional members are skipped.
  static const auto record = util::json::Record<TradePrint>("TradePrint")
                                 .required("kind", &TradePrint::kind)
                                 .required("print_id", &TradePrint::print_id)
                                 .required("structure", &TradePrint::structure)
                                 .required("premium_usd", &TradePrint::premium_usd)
                                 .required("filled_at", &TradePrint::filled_at)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
