/*
 * Recognises one particular pair of symbols in a list.
 */
#include "assets/legacy_default_assets.hpp"

namespace assets {

bool legacy_default_assets(const std::vector<std::string>& symbols) {
  if (symbols.size() != 2) return false;
  const bool btc = symbols[0] == "BTCUSDT" || symbols[1] == "BTCUSDT";
  const bool eth = symbols[0] == "ETHUSDT" || symbols[1] == "ETHUSDT";
  // With two entries, both flags hold only when each symbol appears once: BTCUSDT twice leaves eth
  // false.
  return btc && eth;
}

}  // namespace assets
