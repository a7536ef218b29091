#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/proposal/proposal.hpp"
#include "agent/run_scope.hpp"
#include "agent/runner/outcome.hpp"
#include "agent/settings.hpp"
#include "agent/workflow/chat_withdrawal.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/preview.hpp"
#include "agent/workflow/tool_state.hpp"
#include "lane_b/compile/context.hpp"
#include "util/result.hpp"

namespace agent::rfq::setup {
class Context;
}
namespace core {
struct AppSnapshot;
}
namespace exchange {
struct ExchangeSnapshot;
}

namespace agent::workflow {

// What the agent runtime and the agent control ask of the agent workflow. The caller holds the
// workflow's lock for each call and never across a wait.
class Workflow {
 public:
  virtual ~Workflow() = default;

  // The workflow's view for the page; each turn whose preview was made at another settings
  // generation than `generation` is marked stale. Null when there is no workflow.
  virtual nlohmann::json snapshot(std::uint64_t generation) const = 0;

  // The exchange's listed symbols (none: no catalog known), recorded in the bound account's asset
  // settings.
  virtual void update_catalog(std::optional<std::vector<std::string>> listed) = 0;
  // The symbols agents may act on, in the workflow's order.
  virtual std::vector<std::string> effective_assets() const = 0;
  // Binds the workflow to an exchange account (loading its saved workflow); whether it changed.
  virtual bool bind(std::string_view account_id, bool flag) = 0;
  // Imports an older asset list; decides itself whether anything is imported.
  virtual util::Status import_legacy_assets(const std::vector<std::string>& assets) = 0;
  virtual std::optional<std::string> migration_error() const = 0;
  virtual void set_migration_error(std::string error) = 0;
  virtual std::uint64_t withdrawal_revision() const = 0;
  // The symbols whose sheet the user withdrew.
  virtual std::set<std::string> withdrawn_assets() const = 0;
  // The hard limits that apply to agent sheet proposals, resolved against the listed assets and
  // the bound account's asset settings; nothing allowed when those cannot be read.
  virtual HardLimits resolved_limits() const = 0;
  // Stores the user's hard limits and saves the workflow file; the workflow's sentence otherwise.
  virtual util::Status set_limits(HardLimits limits) = 0;
  // The resolved hard limits, after loading the bound account's asset settings again: the
  // registry's sentence, or the workflow's stored error, when either stands.
  virtual util::Result<HardLimits> limits() const = 0;

  // Sheet withdrawals. The proposal of an answered chat turn of the active conversation, checked
  // against its token, its revision and whether it was already requested; consuming marks it
  // requested. Withdrawing adds symbols to the withdrawn set, re-enabling removes one; each moves
  // the withdrawal revision on and saves the workflow.
  virtual util::Result<chat_withdrawal::WithdrawalProposal> withdrawal_proposal(
      std::uint64_t turn_id, std::string_view token) const = 0;
  virtual util::Result<chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      std::uint64_t turn_id, std::string_view token) = 0;
  virtual util::Status withdraw_assets(const std::vector<std::string>& symbols) = 0;
  virtual util::Status reenable_asset(std::string_view symbol) = 0;

  // A chat turn, or a preview of a plan: the new turn's id, or the workflow's refusal.
  virtual util::Result<std::uint64_t> start_turn(std::string_view text) = 0;
  virtual util::Result<std::uint64_t> preview(std::string_view text) = 0;
  // Applies the plan previewed in the turn at the reserved settings generation.
  virtual util::Status apply(std::uint64_t turn_id, std::uint64_t generation,
                             const core::AppSnapshot& snapshot) = 0;

  // The pending Take compile and Make set-up contexts; storing one returns the one it replaced.
  virtual std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context) = 0;
  virtual std::shared_ptr<rfq::setup::Context> replace_make_setup(
      std::shared_ptr<rfq::setup::Context> context) = 0;

  // The active conversation, its selection, and the selection new conversations start with.
  virtual std::optional<std::uint64_t> active_conversation() const = 0;
  virtual std::optional<configuration::Selection> active_selection() const = 0;
  virtual util::Status set_selection(std::uint64_t conversation,
                                     const configuration::Selection& selection) = 0;
  virtual void set_default_selection(std::optional<configuration::Selection> selection) = 0;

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

  // --- What the agent tool server asks -------------------------------------------------------
  // The parts of the workflow snapshot the tools read.
  virtual ToolState tool_state() const = 0;
  // A sheet proposal read from a tool's arguments, or the refusal naming the offending field.
  virtual util::Result<proposal::Proposal> parse_proposal(const nlohmann::json& arguments) const = 0;
  // The proposal merged with the current sheet and checked against every rule, the hard limits
  // and (when given) the maker-risk policy with its quote profile: the preview, or the refusal.
  virtual util::Result<Preview> validate_preview(proposal::Proposal proposal,
                                                 const std::vector<std::string>& selected,
                                                 const exchange::ExchangeSnapshot& snapshot,
                                                 const HardLimits& limits, std::uint64_t generation,
                                                 std::uint64_t revision,
                                                 const std::optional<maker_risk::Policy>& policy) const = 0;
  // Records the preview on the running chat turn; "Chat preview is no longer active" otherwise.
  virtual util::Status set_preview(std::uint64_t turn_id, Preview preview) = 0;
  // The preview the user approved for an apply turn, or "Preview unavailable".
  virtual util::Result<Preview> approved(std::uint64_t turn_id) const = 0;
  // The effective proposal of a preview merged with the current sheet.
  virtual util::Result<proposal::Proposal> with_effective(proposal::Proposal proposal,
                                                          const Preview& preview) const = 0;
  // The P&L figures and the fills view shown to agents, or the first refusal.
  virtual util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot& snapshot) const = 0;
  virtual util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot& snapshot) const = 0;
};

}  // namespace agent::workflow
