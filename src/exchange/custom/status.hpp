#pragma once

// Where a quote and a request for quotes stand. Values are only compared for equality; the
// declaration order is the order in which a refusal lists the names.

#include "util/json/fwd.hpp"

namespace exchange::custom {

// "live" while the quote stands; every other value is final.
enum class QuoteStatus { live, won, lost, expired, withdrawn, rejected };

// "open" while quotes are collected, "accepted" while the fill awaits the batch clearing; the
// other four are final.
enum class RequestStatus { open, accepted, filled, rejected, expired, cancelled };

// Read from the text or from {"text": null}; written as the text.
const util::json::Enum<QuoteStatus>& json_enum(util::json::Tag<QuoteStatus>);
const util::json::Enum<RequestStatus>& json_enum(util::json::Tag<RequestStatus>);

}  // namespace exchange::custom
