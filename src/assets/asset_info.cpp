/*
 * Describes a catalog asset's JSON form as a record built once and reused. A document without a
 * symbol or quote currency is refused, while a missing tick size is accepted.
 */
#include "assets/asset_info.hpp"

#include "util/json/json.hpp"

namespace assets {

const util::json::Record<AssetInfo>& json_record(util::json::Tag<AssetInfo>) {
  static const auto record = util::json::Record<AssetInfo>("AssetInfo")
                                 .required("symbol", &AssetInfo::symbol)
                                 .required("quoteCurrency", &AssetInfo::quote_currency)
                                 .optional("tickSize", &AssetInfo::tick_size)
                                 .skip_unknown();
  return record;
}

}  // namespace assets
