#pragma once

// The built-in fallback catalog: the assets the program knows before the exchange has sent its
// own catalog, each marked whether it belongs to the default quote set. Parsed once per process
// from a text compiled into the program; read-only afterwards.

#include <string>
#include <vector>

#include "assets/asset_info.hpp"

namespace assets {

// One entry: the asset and whether it is quoted by default.
struct FallbackAsset {
  AssetInfo asset;
  bool default_quote = false;
};

// The parsed fallback catalog, in its order. Never fails.
const std::vector<FallbackAsset>& fallback();

// The symbols of the fallback entries marked as default quotes, in catalog order ("BTCUSDT").
std::vector<std::string> default_quotes();

}  // namespace assets
