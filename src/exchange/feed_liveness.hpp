#pragma once

// Whether the exchange's price feed for one asset is live or paused. Read only from the JSON texts
// "live" and "paused" (any other text or type is refused) and written as the same texts.

#include "util/json/fwd.hpp"

namespace exchange {

enum class FeedLiveness { live, paused };

const util::json::Enum<FeedLiveness>& json_enum(util::json::Tag<FeedLiveness>);

}  // namespace exchange
