#pragma once

// Where the Make lane meets the pricing policy: its check of a compiled policy against its own
// assets, run before it accepts a policy text (every asset the policy prices must be explicitly
// allowed by name and listed for the lane with the same asset, source and settlement), and the
// part of its hard limits that policy evaluation reads.

#include <expected>
#include <span>
#include <string>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/error.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "exchange/custom/asset_context.hpp"
#include "lane_b/make/types/settings.hpp"

namespace lane_b::make {

// Fails with rule "policy_context" and "Policy assets must be currently listed and explicitly
// allowed with matching source and settlement" (also when nothing is listed).
std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Compiled& policy, std::span<const std::string> allowed_assets,
    std::span<const exchange::custom::AssetContext> listed_assets);
// The same for a policy document; one without assets passes.
std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Program& policy, std::span<const std::string> allowed_assets,
    std::span<const exchange::custom::AssetContext> listed_assets);

// The limits a policy evaluation is given for the Make limits of a pricing scope: the allowed
// assets, the size cap and the expiry bounds, copied as they are (a size text that is not a
// positive decimal refuses every offer there).
agent::rfq::policy::evaluate::HardLimits hard_limits(const types::MakeLimits& limits);

}  // namespace lane_b::make
