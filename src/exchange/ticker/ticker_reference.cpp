/*
 * Gives TickerReference its JSON form through one static table, built on the first call and shared
 * afterwards, with price written before newestMinute.
 */
#include "exchange/ticker/ticker_reference.hpp"

#include "util/json/json.hpp"

namespace exchange::ticker {

const util::json::Record<TickerReference>& json_record(util::json::Tag<TickerReference>) {
  static const auto record = util::json::Record<TickerReference>("TickerReference")
                                 .required("price", &TickerReference::price)
                                 .required("newestMinute", &TickerReference::newest_minute);
  return record;
}

}  // namespace exchange::ticker
