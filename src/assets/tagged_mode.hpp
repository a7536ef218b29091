#pragma once

#include "assets/allowed_asset_mode.hpp"
#include "util/json/fwd.hpp"

namespace assets {

// The reader of records that also take the tagged form of the mode, an object whose one key is
// the name and whose value is null ({"selected": null}); written as the bare name.
struct TaggedModeCodec {
  using value_type = AllowedAssetMode;
  static bool read(const nlohmann::json& in, AllowedAssetMode& out, util::json::ReadContext& cx);
  static void write(AllowedAssetMode value, util::json::Writer& w);
};

}  // namespace assets
