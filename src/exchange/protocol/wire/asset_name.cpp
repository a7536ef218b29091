/*
 * Keeps the asset-name rule in one place: try_from applies it before calling the private
 * constructor, and both parse and the map-key reader go through try_from.
 */
#include "exchange/protocol/wire/asset_name.hpp"

#include <utility>

#include "exchange/protocol/wire/values.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {

bool AssetName::valid(std::string_view text) {
  // Must come first, since front() on an empty view is undefined.
  if (text.empty() || text.size() > 32) return false;
  if (text.front() < 'A' || text.front() > 'Z') return false;
  for (const char c : text) {
    // Plain range tests do not depend on the locale, and the bytes of a multi-byte UTF-8 character
    // fall outside both ranges.
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (!upper && !digit) return false;
  }
  return true;
}

util::Result<AssetName> AssetName::try_from(std::string text) {
  if (!valid(text)) return util::fail(std::string(kInvalidMessage));
  return AssetName(std::move(text));
}

util::Result<AssetName> AssetName::parse(std::string_view text) {
  return try_from(std::string(text));
}

std::optional<AssetName> AssetNameKey::read(const std::string& name,
                                            util::json::ReadContext& cx) {
  auto parsed = AssetName::parse(name);
  if (!parsed) {
    cx.invalid_value(nlohmann::json(name), "an asset name");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace exchange::protocol::wire
