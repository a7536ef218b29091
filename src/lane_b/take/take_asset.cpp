/*
 * Describes the JSON form of TakeAsset as one record, built on the first call and handed by
 * reference to every caller.
 */
#include "lane_b/take/take_asset.hpp"

#include "util/json/json.hpp"

namespace lane_b::take {

const util::json::Record<TakeAsset>& json_record(util::json::Tag<TakeAsset>) {
  static const auto record = util::json::Record<TakeAsset>("TakeAsset")
                                 .required("context", &TakeAsset::context)
                                 .optional("tick_size", &TakeAsset::tick_size);
  return record;
}

}  // namespace lane_b::take
