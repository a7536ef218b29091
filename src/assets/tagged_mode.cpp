/*
 * Reads an asset mode in either of two JSON forms and writes it through the plain enum codec, so a
 * map comes back out as a bare name.
 */
#include "assets/tagged_mode.hpp"

#include "util/json/json.hpp"

namespace assets {

bool TaggedModeCodec::read(const nlohmann::json& in, AllowedAssetMode& out,
                           util::json::ReadContext& cx) {
  static const auto table = util::json::Enum<AllowedAssetMode>{
      {AllowedAssetMode::allListed, "allListed"},
      {AllowedAssetMode::selected, "selected"},
  }.unit_map_form("string or map");
  std::int64_t value = 0;
  // On a failed read, out keeps the value the caller gave it.
  if (!table.read(in, value, cx)) return false;
  out = static_cast<AllowedAssetMode>(value);
  return true;
}

void TaggedModeCodec::write(AllowedAssetMode value, util::json::Writer& w) {
  util::json::Codec<AllowedAssetMode>::write(value, w);
}

}  // namespace assets
