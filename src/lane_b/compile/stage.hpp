#pragma once

// The Take draft an agent stages for the user's review: the draft it compiles (id and revision),
// the defined-risk structure, the side, the quote window in whole seconds and an optional limit
// premium as exact decimal text. JSON {"draft_id", "revision", "structure", "side",
// "quote_window_s", "limit_premium_usd" (optional)}; other keys are refused.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/side.hpp"
#include "exchange/custom/structure.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::compile {

struct Stage {
  std::string draft_id;
  std::uint64_t revision = 0;
  exchange::custom::Structure structure;
  exchange::custom::Side side = exchange::custom::Side::buy;
  std::uint64_t quote_window_s = 0;
  std::optional<std::string> limit_premium_usd;

  bool operator==(const Stage&) const = default;
};

const util::json::Record<Stage>& json_record(util::json::Tag<Stage>);

}  // namespace lane_b::compile
