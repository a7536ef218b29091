#pragma once

#include <string>
#include <vector>

namespace assets {

// Whether a saved asset list is the old built-in default pair: exactly two entries, "BTCUSDT" and
// "ETHUSDT", in either order. Older workflows stored that pair to mean "every listed asset".
bool legacy_default_assets(const std::vector<std::string>& symbols);

}  // namespace assets
