#pragma once

// The Make snapshot as the store, the exchange facts and the RFQ pricing pool make it: a pure
// projection that decides the stored-state go-live checklist and changes nothing. The session's
// decoration then overlays what only the running session knows.

#include <optional>
#include <span>
#include <string>

#include "agent/detection/detected_cli.hpp"
#include "agent/rfq/policy/state/revision.hpp"
#include "lane_b/make/facts.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/snapshot.hpp"

namespace agent {
class AgentControl;
}
namespace agent::rfq {
class Pool;
}

namespace lane_b::make {

// The snapshot for the agent control's pool and detected programs.
types::MakeSnapshot view(const store::Saved& saved, const Facts& facts,
                         const agent::AgentControl& control, bool corrupt,
                         std::optional<std::string> notice);
// The same from a pool (none: no engine, nothing running) and a list of detected programs.
types::MakeSnapshot view(const store::Saved& saved, const Facts& facts, const agent::rfq::Pool* pool,
                         std::span<const agent::detection::DetectedCli> detected, bool corrupt,
                         std::optional<std::string> notice);

// One policy revision as the page shows it: its number and the document in its indented form.
types::PolicyRevision policy_view(const agent::rfq::policy::state::Revision& revision);

}  // namespace lane_b::make
