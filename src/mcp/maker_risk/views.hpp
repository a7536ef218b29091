#pragma once

// The read-only maker-risk views of the tool server's read tools: the policy view of
// "get_mandate" and the utilisation view of "get_my_fills". Both show only the assets the run may
// see, report every condition inside the view (neither fails), and tell the agent that only the
// human can change limits or resume quoting.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace exchange {
struct ExchangeSnapshot;
}
namespace maker_risk {
struct Policy;
}

namespace mcp::maker_risk {

// The largest age of a fresh monitor evaluation against the exchange's clock.
inline constexpr long long kFreshMs = 2000;

nlohmann::json policy(const ::maker_risk::Policy& policy, const std::vector<std::string>& visible,
                      bool workflow_ok);

nlohmann::json utilization(const exchange::ExchangeSnapshot& snapshot,
                           const ::maker_risk::Policy& policy,
                           const std::vector<std::string>& visible, bool workflow_ok);

}  // namespace mcp::maker_risk
