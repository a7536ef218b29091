/*
 * Compares the assets a policy prices with two lists, the allowed names and the listed contexts,
 * and stops at the first asset that misses either. The compiled form only hands its program to the
 * other overload, so both follow one rule. Nothing is stored or changed.
 */
#include "lane_b/make/policy_context.hpp"

#include <algorithm>

namespace lane_b::make {

std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Compiled& policy, std::span<const std::string> allowed_assets,
    std::span<const exchange::custom::AssetContext> listed_assets) {
  return policy_context(policy.program, allowed_assets, listed_assets);
}

std::expected<void, agent::rfq::policy::Error> policy_context(
    const agent::rfq::policy::Program& policy, std::span<const std::string> allowed_assets,
    std::span<const exchange::custom::AssetContext> listed_assets) {
  // Permission goes by name only, but the listing must equal the whole context: an allowed asset
  // listed with another source or settlement still fails.
  const auto fits = [&](const exchange::custom::AssetContext& context) {
    return std::find(allowed_assets.begin(), allowed_assets.end(), context.asset) !=
               allowed_assets.end() &&
           std::find(listed_assets.begin(), listed_assets.end(), context) != listed_assets.end();
  };
  const auto& assets = policy.assets;
  // This comes before the test for an empty listing, so a policy without assets passes even when
  // nothing is listed.
  if (assets.empty()) return {};
  if (listed_assets.empty() ||
      !std::all_of(assets.begin(), assets.end(), [&](const auto& a) { return fits(a.context); })) {
    return std::unexpected(agent::rfq::policy::Error{
        "policy_context",
        "Policy assets must be currently listed and explicitly allowed with matching source and "
        "settlement"});
  }
  return {};
}

agent::rfq::policy::evaluate::HardLimits hard_limits(const types::MakeLimits& limits) {
  // The values are matched by position, so their order must follow the fields of HardLimits.
  return {limits.allowed_assets, limits.max_size, limits.min_expiry_ms, limits.max_expiry_ms};
}

}  // namespace lane_b::make
