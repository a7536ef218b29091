#include "agent/workflow/unavailable.hpp"

#include <nlohmann/json.hpp>

namespace agent::workflow {

nlohmann::json Unavailable::snapshot(std::uint64_t) const { return nullptr; }

nlohmann::json Unavailable::prompt_context(const Settings&) const { return nlohmann::json::object(); }

}  // namespace agent::workflow
