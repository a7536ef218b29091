/*
 * Maps both asset modes to their JSON names through one table, built on the first call and shared
 * by later ones.
 */
#include "assets/allowed_asset_mode.hpp"

#include "util/json/json.hpp"

namespace assets {

const util::json::Enum<AllowedAssetMode>& json_enum(util::json::Tag<AllowedAssetMode>) {
  static const util::json::Enum<AllowedAssetMode> table{
      {AllowedAssetMode::allListed, "allListed"},
      {AllowedAssetMode::selected, "selected"},
  };
  return table;
}

}  // namespace assets
