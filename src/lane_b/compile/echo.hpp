#pragma once

// The plain-language summary written into a validated draft candidate: side, size, assets, the
// number of blocks, expiry, quote window and the exchange's payout bound, in one fixed sentence.

#include <string>

#include "exchange/custom/intent.hpp"

namespace lane_b::compile {

std::string echo(const exchange::custom::IntentCandidate& candidate);

}  // namespace lane_b::compile
