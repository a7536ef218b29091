/*
 * Ties the JSON keys of one asset row to its struct's members, in a table built on the first call
 * and shared afterwards.
 */
#include "exchange/custom/settlement_asset.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<SettlementAsset>& json_record(util::json::Tag<SettlementAsset>) {
  // Only `candle` is optional; a void row must still carry its asset, source, settlement and path.
  static const auto record = util::json::Record<SettlementAsset>("SettlementAsset")
                                 .required("asset", &SettlementAsset::asset)
                                 .required("source", &SettlementAsset::source)
                                 .required("settlement", &SettlementAsset::settlement)
                                 .required("path", &SettlementAsset::path)
                                 .optional("candle", &SettlementAsset::candle)  // none as null
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
