/*
 * Supplies the JSON answers and the tool state for an agent control that has no workflow: a null
 * snapshot, an empty prompt object, and the same fixed refusal from `pnl` and `my_fills` whatever
 * exchange snapshot they are given.
 */
#include "agent/workflow/unavailable.hpp"

#include <nlohmann/json.hpp>

namespace agent::workflow {

nlohmann::json Unavailable::snapshot(std::uint64_t) const { return nullptr; }

nlohmann::json Unavailable::prompt_context(const Settings&) const { return nlohmann::json::object(); }

}  // namespace agent::workflow

namespace agent::workflow {

ToolState Unavailable::tool_state() const {
  ToolState state;
  // Set explicitly, so the mode does not rest on whatever default `ToolState` has.
  state.hard_limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  state.error = kWorkflowUnavailable;
  return state;
}

util::Result<nlohmann::json> Unavailable::pnl(const exchange::ExchangeSnapshot&) const {
  return util::fail(kWorkflowUnavailable);
}

util::Result<nlohmann::json> Unavailable::my_fills(const exchange::ExchangeSnapshot&) const {
  return util::fail(kWorkflowUnavailable);
}

}  // namespace agent::workflow
