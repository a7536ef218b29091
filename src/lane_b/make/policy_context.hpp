#pragma once

// The Make lane's check of a compiled policy against its own assets, run before it accepts a
// policy text: every asset the policy prices must be explicitly allowed by name and listed for the
// lane with the same asset, source and settlement.

#include <expected>
#include <span>
#include <string>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/error.hpp"
#include "exchange/custom/asset_context.hpp"

namespace lane_b::make {

// Fails with rule "policy_context" and "Policy assets must be currently listed and explicitly
// allowed with matching source and settlement" (also when nothing is listed).
std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Compiled& policy, std::span<const std::string> allowed_assets,
    std::span<const exchange::custom::AssetContext> listed_assets);

}  // namespace lane_b::make
