#pragma once

// The typed failure of an intent (a free-text description sent to the exchange), written like a
// preview's: kind first, an absent rule as null.

#include <cstdint>
#include <optional>
#include <variant>

#include "exchange/custom/gateway/preview_error.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom::gateway::intent {

struct IntentUnavailable {
  bool operator==(const IntentUnavailable&) const = default;
};
struct Clarification {
  bool operator==(const Clarification&) const = default;
};
struct Exchange {
  std::uint16_t status = 0;
  PreviewCode code = PreviewCode::internal;
  std::optional<PreviewRule> rule;
  bool operator==(const Exchange&) const = default;
};

// Kinds "lane_b_unavailable", "intent_unavailable", "clarification", "unavailable",
// "invalid_request", "invalid_response", "throttled", "exchange".
using IntentError = std::variant<LaneBUnavailable, IntentUnavailable, Clarification, Unavailable,
                                 InvalidRequest, InvalidResponse, Throttled, Exchange>;

const util::json::Record<IntentUnavailable>& json_record(util::json::Tag<IntentUnavailable>);
const util::json::Record<Clarification>& json_record(util::json::Tag<Clarification>);
const util::json::Record<Exchange>& json_record(util::json::Tag<Exchange>);
const util::json::TaggedVariant<IntentError>& json_variant(util::json::Tag<IntentError>);

}  // namespace exchange::custom::gateway::intent
