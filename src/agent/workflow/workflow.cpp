/*
 * Routes the agent control's calls to the holders of workflow state: the account with its saved
 * document, the turns in memory, and one stored context for each of two kinds of set-up run.
 * Binding ties them together: a change of account cancels both contexts and rebuilds the turns
 * from the document just loaded. Elsewhere the run's kind and id pick the target, so a set-up run
 * reaches its own context and chat runs reach the turns. Nothing here locks; callers must already
 * hold the mutex kept beside the workflow.
 */
#include "agent/workflow/workflow.hpp"

#include <nlohmann/json.hpp>

#include "agent/fees/fees.hpp"
#include "agent/rfq/setup/context.hpp"
#include "lane_b/compile/context.hpp"
#include "maker_risk/policy.hpp"

namespace agent::workflow {

Workflow::Workflow() = default;
Workflow::~Workflow() = default;

void Workflow::configure(std::filesystem::path folder) {
  // A reply captured before belongs to the storage given up: a running turn that ends later
  // finds none, so nothing it said is taken for a withdrawal against the new storage.
  turns_.forget_replies();
  account_.configure(std::move(folder));
}

void Workflow::configure_asset_settings(std::shared_ptr<asset_settings::Registry> registry) {
  account_.configure_asset_settings(std::move(registry));
}

// Returns before touching anything when the account reports no change, so binding again to the
// same account leaves running turns and contexts alone.
bool Workflow::bind(std::optional<std::string_view> account_id) {
  if (!account_.bind(account_id)) return false;
  // `std::exchange` empties the member before `cancel` runs, so anything that looks the context up
  // from then on finds none rather than one that is ending.
  if (make_setup_) std::exchange(make_setup_, nullptr)->cancel();
  if (take_compile_) std::exchange(take_compile_, nullptr)->cancel();
  // Cleared even when the load failed, so turns of the previous account do not linger under the
  // new one. Without an error there is a loaded log to rebuild from.
  turns_.clear();
  if (!account_.error()) turns_.rebuild(account_.saved());
  // `recorded` refers to the catalog held inside `account_`, which the call may replace; the
  // by-value parameter gives `update_catalog` its own copy to work from.
  if (const auto& recorded = account_.catalog()) update_catalog(*recorded);
  return true;
}

util::Status Workflow::persist(const Saved& document) const { return account_.persist(document); }

// The write must come first. Adopting before it would leave memory ahead of the file after a
// failed write, and a restart would lose changes that callers had already seen.
util::Status Workflow::write_and_adopt(Saved next) {
  if (auto written = account_.persist(next); !written) return written;
  account_.adopt(std::move(next));
  return {};
}

bool Workflow::live_ready() const { return account_.live_ready(); }

// The id must match the stored context: once run 8 has replaced run 7, a late call for 7 gets the
// ended sentence, not run 8's context. The returned pointer shares ownership, so the context
// outlives a later replacement while the caller holds it.
util::Result<std::shared_ptr<rfq::setup::Context>> Workflow::make_setup(std::uint64_t run_id) const {
  if (!make_setup_ || make_setup_->setup_id() != run_id) return util::fail(std::string(kMakeSetupEnded));
  return make_setup_;
}

util::Result<std::shared_ptr<lane_b::compile::Context>> Workflow::take_compile(
    std::uint64_t run_id) const {
  if (!take_compile_ || take_compile_->number() != run_id) {
    return util::fail(std::string(kTakeDraftEnded));
  }
  return take_compile_;
}

// Does not cancel the replaced context, unlike `bind`. The result is null when none was stored, so
// the caller must check it before cancelling; passing null empties the slot.
std::shared_ptr<rfq::setup::Context> Workflow::replace_make_setup(
    std::shared_ptr<rfq::setup::Context> context) {
  return std::exchange(make_setup_, std::move(context));
}

std::shared_ptr<lane_b::compile::Context> Workflow::replace_take_compile(
    std::shared_ptr<lane_b::compile::Context> context) {
  return std::exchange(take_compile_, std::move(context));
}

// --- Turns ----------------------------------------------------------------------------------------

util::Result<std::uint64_t> Workflow::start_turn(std::string_view text, bool preview) {
  return turns_.start_turn(account_, text, preview);
}

util::Result<std::uint64_t> Workflow::preview(std::string_view text) {
  return turns_.preview(account_, text);
}

void Workflow::plan_text(std::uint64_t turn_id, std::string_view piece) {
  turns_.plan_text(turn_id, piece);
}

util::Status Workflow::set_preview(std::uint64_t turn_id, Preview preview) {
  return turns_.set_preview(turn_id, std::move(preview));
}

util::Result<Preview> Workflow::approved(std::uint64_t turn_id) const { return turns_.approved(turn_id); }

// A set-up outcome is delivered only while the stored context still has the run's id; otherwise it
// is dropped without an error, so a late run cannot settle its successor. The switch has no
// default, which lets compilers warn about a kind left out.
void Workflow::finish(RunIntent intent, runner::Outcome outcome) {
  switch (intent.kind) {
    case Intent::take_describe:
      // The compile settles on the run's outcome: ready with what it staged, or failed/cancelled.
      if (auto context = take_compile(intent.id)) (*context)->finish(outcome);
      return;
    case Intent::make_setup:
      if (auto context = make_setup(intent.id)) (*context)->finish(outcome);
      return;
    case Intent::live:
      return;
    case Intent::chat:
    case Intent::preview:
    case Intent::apply:
      turns_.finish(account_, intent, outcome);
      return;
  }
}

util::Result<std::uint64_t> Workflow::apply(std::uint64_t turn_id, std::uint64_t fingerprint,
                                            const core::AppSnapshot& snapshot) {
  return turns_.apply(account_, turn_id, fingerprint, snapshot);
}

util::Status Workflow::reset() { return turns_.reset(account_); }

// An unknown id and a known turn whose plan is still empty both give false, so false does not
// prove that the turn is missing.
bool Workflow::has_reply(std::uint64_t turn_id) const {
  for (const ChatTurn& turn : turns_.all()) {
    if (turn.id == turn_id) return !turn.plan.empty();
  }
  return false;
}

util::Result<chat_withdrawal::WithdrawalProposal> Workflow::withdrawal_proposal(
    std::uint64_t turn_id, std::string_view token) const {
  return turns_.withdrawal_proposal(account_, turn_id, token);
}

util::Result<chat_withdrawal::WithdrawalProposal> Workflow::consume_withdrawal_proposal(
    std::uint64_t turn_id, std::string_view token) {
  return turns_.consume_withdrawal_proposal(account_, turn_id, token);
}

// A set-up run whose scope ended still gets JSON, for example {"error": "Make setup scope ended"},
// so the caller has to look for that key. Live runs share the turns' context with chat runs,
// although `finish` has nothing to close for them.
nlohmann::json Workflow::prompt_context(RunIntent intent) const {
  switch (intent.kind) {
    case Intent::take_describe: {
      auto context = take_compile(intent.id);
      if (!context) return nlohmann::json{{"error", std::move(context.error())}};
      return (*context)->prompt();
    }
    case Intent::make_setup: {
      auto context = make_setup(intent.id);
      if (!context) return nlohmann::json{{"error", std::move(context.error())}};
      return (*context)->prompt();
    }
    case Intent::live:
    case Intent::chat:
    case Intent::preview:
    case Intent::apply:
      break;
  }
  return turns_.prompt_context(account_, intent);
}

// --- What the tool server reads -----------------------------------------------------------------

ToolState Workflow::tool_state() const {
  // Limits are filled in either way. When the usable check fails, the resolved limits take their
  // place and `error` says why, so a reader must look at `error` before acting on them.
  ToolState state;
  auto usable = account_.limits();
  if (usable) {
    state.hard_limits = std::move(*usable);
  } else {
    state.hard_limits = account_.resolved_limits();
    state.error = std::move(usable.error());
  }
  // Read in one call under the caller's lock, so mandate, policy, withdrawals and revision belong
  // to the same document.
  state.mandate = saved().mandate;
  state.maker_risk = saved().maker_risk;
  state.withdrawn = saved().withdrawn_by_you;
  state.revision = saved().revision;
  return state;
}

util::Result<proposal::Proposal> Workflow::parse_proposal(const nlohmann::json& arguments) const {
  return proposal::parse(arguments);
}

// Reads nothing from this workflow: limits, revision and policy come from the caller, so the
// verdict is only as current as the values passed in.
util::Result<Preview> Workflow::validate_preview(proposal::Proposal proposal,
                                                 const std::vector<std::string>& selected,
                                                 const exchange::ExchangeSnapshot& snapshot,
                                                 const HardLimits& limits, std::uint64_t fingerprint,
                                                 std::uint64_t revision,
                                                 const std::optional<maker_risk::Policy>& policy) const {
  return validate_preview_with_profile(std::move(proposal), selected, snapshot, limits, fingerprint,
                                       revision, policy);
}

util::Result<proposal::Proposal> Workflow::with_effective(proposal::Proposal proposal,
                                                          const Preview& preview) const {
  return std::move(proposal).with_effective(preview);
}

// Depends on the given snapshot alone, as does `my_fills`; neither the saved document nor the
// turns are consulted.
util::Result<nlohmann::json> Workflow::pnl(const exchange::ExchangeSnapshot& snapshot) const {
  return fees::pnl(snapshot);
}

util::Result<nlohmann::json> Workflow::my_fills(const exchange::ExchangeSnapshot& snapshot) const {
  return fees::my_fills(snapshot);
}

}  // namespace agent::workflow
