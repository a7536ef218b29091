#pragma once

// The chart interval the page names with "get_recent_closes". Every series holds one-minute
// closes, so the interval is only checked: "1m", or its tagged form {"1m": null}.

#include "util/json/fwd.hpp"

namespace charts {

enum class Interval { one_minute = 0 };

// Any other value is refused with the reader's unknown-value error, naming "1m".
const util::json::Enum<Interval>& json_enum(util::json::Tag<Interval>);

}  // namespace charts
