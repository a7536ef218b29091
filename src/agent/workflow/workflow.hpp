#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/run_scope.hpp"
#include "lane_b/compile/context.hpp"
#include "agent/runner/outcome.hpp"
#include "agent/settings.hpp"
#include "util/result.hpp"

namespace agent::rfq::setup {
class Context;
}

namespace agent::workflow {

// What the agent runtime asks of the agent workflow. The caller holds the workflow's lock for each
// call and never across a wait.
class Workflow {
 public:
  virtual ~Workflow() = default;

  virtual bool withdrawal_unavailable() const = 0;
  // False when the workflow is bound to an account whose asset settings cannot be loaded.
  virtual bool asset_settings_readable() const = 0;
  virtual bool has_standing_mandate() const = 0;
  virtual bool has_reply(std::uint64_t turn_id) const = 0;
  // No workflow error, the bound account's asset settings readable, a standing mandate applied.
  virtual bool live_ready() const = 0;

  // The JSON prompt context of the turn (members such as hard_limits and risk_profile).
  virtual nlohmann::json prompt_context(const Settings& settings) const = 0;
  // Records a piece of live assistant text as the turn's visible reply or plan.
  virtual void plan_text(std::uint64_t turn_id, std::string_view text) = 0;
  // Closes the matching open turn with the state the outcome gives; a closed turn stays.
  virtual void finish(RunIntent intent, runner::Outcome outcome) = 0;

  virtual util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(
      std::uint64_t number) = 0;
  // The Make-setup context of the turn's setup run.
  virtual util::Result<std::shared_ptr<rfq::setup::Context>> make_setup(std::uint64_t setup_id) = 0;
};

}  // namespace agent::workflow
