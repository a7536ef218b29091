#pragma once

// The tool sets of the agent runs and the catalogue of the nine sheet tools, with the asset
// choices of the two sheet-change tools narrowed to the assets the run may quote, the rule that
// decides which assets are eligible, and the summary that tells an agent which listed assets the
// user has not allowed. Every object is written with its keys in ascending byte order.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent {
class RuntimeControl;
}
namespace exchange {
struct ExchangeSnapshot;
}

namespace mcp {

// The tool names of a run kind, in their fixed order.
std::vector<std::string> tools_for(std::uint64_t kind);

// The nine sheet tool descriptors [{"description","inputSchema","name"}…], the sheet-change
// schema admitting any asset key.
nlohmann::json tool_schemas();

// The descriptors a run kind is shown before narrowing: the Take tools, the Make-setup tools, or
// the sheet tools of `tools_for` in catalogue order.
nlohmann::json tool_schemas_for(std::uint64_t kind);

// The descriptors with the "assets" of "preview_sheet" and "propose_sheet" narrowed to one
// property per eligible symbol (a symbol given twice gives one) and nothing else.
nlohmann::json restrict_schemas(nlohmann::json descriptors, const std::vector<std::string>& eligible);

// The catalog's symbols, in catalog order, that the workflow's resolved hard limits allow; the
// workflow learns the catalog first. Empty without a catalog.
std::vector<std::string> eligible_assets(agent::RuntimeControl& controller,
                                         const exchange::ExchangeSnapshot& snapshot);

// {"allowed", "asset_authority", "blocked_by_your_limits", "listed"}.
nlohmann::json asset_visibility(const exchange::ExchangeSnapshot& snapshot,
                                const std::vector<std::string>& allowed);

}  // namespace mcp
