#pragma once

#include "exchange/custom/gateway/maker/maker_error.hpp"

namespace lane_b::make::recovery {

// True only for an exchange refusal that proves a resent maker mutation did not take effect: HTTP
// 409 or 422, the code "validation", "conflict" or "insufficient_funds", and one of the rules
// "not_routed", "quote_exists", "quote_version", "window_expired", "request_closed",
// "quote_not_live", "request_not_found", "insufficient_funds". Everything else proves nothing.
inline bool sealed(const exchange::custom::gateway::maker::MakerError& error) {
  return exchange::custom::gateway::maker::proves_not_applied(error);
}

}  // namespace lane_b::make::recovery
