#pragma once

// What the agent tool server reads of the workflow snapshot, copied under the workflow's lock:
// the resolved hard limits, the standing mandate, the state error, the maker-risk policy (which
// holds the quote profile), the withdrawn assets and the workflow revision.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/mandate.hpp"
#include "maker_risk/policy.hpp"

namespace agent::workflow {

struct ToolState {
  HardLimits hard_limits;  // resolved against the listed assets and the asset settings
  std::optional<Mandate> mandate;
  std::optional<std::string> error;
  std::optional<maker_risk::Policy> maker_risk;  // none: the default policy (off, no limits)
  std::set<std::string> withdrawn;
  std::uint64_t revision = 0;
};

}  // namespace agent::workflow
