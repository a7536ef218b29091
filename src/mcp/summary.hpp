#pragma once

// The one-line summaries of the agent console's "Tool call" and "Tool result" lines: only the
// sheet proposal tools show their arguments, only the market read shows figures from its answer,
// and every other tool is described by a fixed sentence. Both are pure and never fail.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mcp {

// What the agent sent; `arguments` is null when the call had none.
std::string tool_args_summary(std::string_view name, const nlohmann::json& arguments);

// What a successful call answered.
std::string tool_result_summary(std::string_view name, const nlohmann::json& answer);

}  // namespace mcp
