/*
 * Binds an asset's price source and settlement rule to their JSON keys. All three members are
 * plain text, so a source name this client has never met is kept as received.
 */
#include "exchange/custom/asset_context.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<AssetContext>& json_record(util::json::Tag<AssetContext>) {
  static const auto record = util::json::Record<AssetContext>("AssetContext")
                                 .required("asset", &AssetContext::asset)
                                 .required("source", &AssetContext::source)
                                 .required("settlement", &AssetContext::settlement)
                                 .skip_unknown()
                                 .array_form();
  return record;
}

}  // namespace exchange::custom
