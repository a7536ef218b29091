#pragma once

#include <string>
#include <string_view>

namespace assets {

// The short display name of an asset from the built-in table ("BTCUSDT" gives "BTC"), or the
// symbol itself when the table does not list it (exact, case-sensitive lookup). Never fails.
std::string short_name(std::string_view symbol);

}  // namespace assets
