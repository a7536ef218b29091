/*
 * Describes the JSON form of a page of prints; each element of `data` is read by the description
 * of `TradePrint`.
 */
#include "exchange/custom/trades_page.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<TradesPage>& json_record(util::json::Tag<TradesPage>) {
  // The cursor is optional so that the last page can be read without one.
  static const auto record = util::json::Record<TradesPage>("TradesPage")
                                 .required("data", &TradesPage::data)
                                 .optional("next_cursor", &TradesPage::next_cursor)
                                 .skip_unknown();
  return record;
}

}  // namespace exchange::custom
