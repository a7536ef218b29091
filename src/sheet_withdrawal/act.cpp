/*
 * Carries out one withdrawal action against the signed-in account, from the check that it is still
 * current to the policy the exchange connection re-applies. act() keeps the core's mutex from
 * start to finish and takes the workflow's own mutex in short blocks that contain no co_await: an
 * early block reads the state the action is checked against, the last one records the change.
 * Between the two the agent's strategy run is invalidated, and after them the exchange connection
 * refreshes its policy. confirm_proposal() looks up the account and revision itself, then goes
 * through act() like any other action.
 */
#include "sheet_withdrawal/act.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "core/locked_core.hpp"

namespace sheet_withdrawal {

namespace {

using agent::workflow::chat_withdrawal::WithdrawalProposal;
using agent::workflow::chat_withdrawal::WithdrawalScope;

// The agent controller of the core, whose workflow records the withdrawals.
std::shared_ptr<agent::AgentControl> controller_with_workflow(core::Core& core) {
  // Can be null; both callers answer that with kWorkflowUnavailable before they touch the
  // workflow.
  return core.agent_control();
}

// What the workflow held when the action was checked.
struct WorkflowState {
  std::uint64_t withdrawal_revision = 0;
  std::set<std::string> withdrawn;
  std::vector<std::string> allowed;
};

// Copies the three values under one hold of the workflow's mutex, so they belong to the same
// moment and stay usable after it is released.
WorkflowState workflow_state(agent::AgentControl& agent) {
  const std::lock_guard lock(agent.workflow_mutex());
  const agent::workflow::Workflow& workflow = agent.workflow();
  return WorkflowState{workflow.withdrawal_revision(), workflow.withdrawn_assets(),
                       workflow.resolved_limits().allowed_assets};
}

// Every asset this application may quote or has quoted: the sheets the exchange shows, the hard
// limits' allowed assets, the agent's assets and those the user withdrew; once each, in byte order.
std::vector<std::string> all_assets(const core::AppSnapshot& snapshot, const WorkflowState& workflow,
                                    const agent::Settings& settings) {
  // The set merges the four sources: with "ETH" withdrawn, sheets "BTC" and "ETH" and "SOL"
  // allowed, the result is BTC, ETH, SOL.
  std::set<std::string> all(workflow.withdrawn.begin(), workflow.withdrawn.end());
  for (const auto& sheet : snapshot.market.sheets) all.insert(sheet.symbol);
  all.insert(workflow.allowed.begin(), workflow.allowed.end());
  all.insert(settings.assets.begin(), settings.assets.end());
  return {all.begin(), all.end()};
}

// What recording the action in the workflow gave: nothing or its refusal, and whether the
// exchange is still to apply the policy (not after a proposal that could not be consumed).
struct Recorded {
  util::Status outcome;
  // A refusal by withdraw_assets or reenable_asset leaves this true; only the failed consumption
  // of a proposal clears it.
  bool refresh = true;
};

// Records the action in the workflow, whose lock the caller holds.
Recorded record(agent::workflow::Workflow& workflow, const SheetAction& action,
                const std::vector<std::string>& all) {
  return std::visit(
      [&](const auto& chosen) -> Recorded {
        using T = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<T, action::Withdraw>) {
          return {workflow.withdraw_assets({chosen.asset})};
        } else if constexpr (std::is_same_v<T, action::WithdrawAll>) {
          return {workflow.withdraw_assets(all)};
        } else if constexpr (std::is_same_v<T, action::Reenable>) {
          return {workflow.reenable_asset(chosen.asset)};
        } else {
          // Consuming and withdrawing happen under the one lock the caller holds, so no other user
          // of the workflow can step in between them.
          auto consumed = workflow.consume_withdrawal_proposal(chosen.turn_id, chosen.token);
          // No withdrawal has been recorded on this path, so there is no changed policy to hand to
          // the exchange.
          if (!consumed) return {util::fail(std::move(consumed.error())), false};
          // A proposal for the whole application uses the list built by all_assets(), not the
          // assets stored in the proposal.
          return {workflow.withdraw_assets(
              consumed->scope == WithdrawalScope::all_this_app ? all : consumed->assets)};
        }
      },
      action);
}

}  // namespace

// Runs in two halves: up to the building of the asset list it only reads and may refuse freely;
// from invalidate_strategy_run() on, it has effects. A new check belongs in the first half.
boost::asio::awaitable<util::Result<core::AppSnapshot>> act(core::LockedCore& shared,
                                                            std::string account_id,
                                                            std::uint64_t expected_revision,
                                                            SheetAction action) {
  auto guard = co_await shared.mutex.lock();
  core::Core& core = *shared.core;
  // One snapshot serves both the account check and the list of sheets, so the two cannot disagree.
  const core::AppSnapshot snapshot = core.snapshot();
  // The test for a missing account id has to stay ahead of the comparison that dereferences it.
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending || !snapshot.account_id ||
      *snapshot.account_id != account_id) {
    co_return util::fail(std::string(kAccountChanged));
  }
  const auto agent = controller_with_workflow(core);
  if (!agent) co_return util::fail(std::string(kWorkflowUnavailable));
  const WorkflowState workflow = workflow_state(*agent);
  // If the page showed revision 7 and the workflow now stands at 8, the user decided on an
  // outdated picture and the action is refused.
  if (workflow.withdrawal_revision != expected_revision) {
    co_return util::fail(std::string(kStateChanged));
  }

  // The proposal is looked up here without being consumed: its scope is needed for all_flag, and
  // an unknown turn or token is refused while the strategy run is still untouched.
  std::optional<WithdrawalProposal> proposal;
  if (const auto* confirm = std::get_if<action::ConfirmProposal>(&action)) {
    util::Result<WithdrawalProposal> found;
    {
      const std::lock_guard lock(agent->workflow_mutex());
      found = agent->workflow().withdrawal_proposal(confirm->turn_id, confirm->token);
    }
    if (!found) co_return util::fail(std::move(found.error()));
    proposal = std::move(*found);
  }
  const bool all_flag = std::holds_alternative<action::WithdrawAll>(action) ||
                        (proposal && proposal->scope == WithdrawalScope::all_this_app);
  const std::vector<std::string> all = all_assets(snapshot, workflow, agent->current_settings());

  // Called before the workflow's mutex is taken again for the recording.
  agent->invalidate_strategy_run();
  Recorded recorded;
  {
    const std::lock_guard lock(agent->workflow_mutex());
    recorded = record(agent->workflow(), action, all);
  }
  if (!recorded.refresh) co_return util::fail(std::move(recorded.outcome.error()));
  // Applied again even when the workflow refused: the exchange keeps reading the policy from it.
  const util::Status refreshed = co_await core.exchange()->refresh_sheet_policy(all_flag);
  // The workflow's refusal is reported ahead of a failed refresh, since it tells why the action
  // itself was not recorded.
  if (!recorded.outcome) co_return util::fail(std::move(recorded.outcome.error()));
  if (!refreshed) co_return util::fail(refreshed.error());
  core.follow();
  co_return core.snapshot();
}

// The core's mutex is held only for the first block, because act() locks the same mutex itself and
// would otherwise wait for its own caller. If the withdrawal revision or the account changes in
// the gap, act() notices and refuses.
boost::asio::awaitable<util::Result<nlohmann::json>> confirm_proposal(core::LockedCore& shared,
                                                                      std::uint64_t turn_id,
                                                                      std::string token) {
  std::string account;
  std::uint64_t revision = 0;
  std::shared_ptr<agent::AgentControl> agent;
  {
    auto guard = co_await shared.mutex.lock();
    const core::AppSnapshot snapshot = shared.core->snapshot();
    if (!snapshot.account_id) co_return util::fail(std::string(kSignInFirst));
    agent = controller_with_workflow(*shared.core);
    if (!agent) co_return util::fail(std::string(kWorkflowUnavailable));
    account = *snapshot.account_id;
    const std::lock_guard lock(agent->workflow_mutex());
    revision = agent->workflow().withdrawal_revision();
  }
  SheetAction confirm = action::ConfirmProposal{turn_id, std::move(token)};
  auto done = co_await act(shared, std::move(account), revision, std::move(confirm));
  if (!done) co_return util::fail(std::move(done.error()));
  // The shared pointer taken in the first block keeps the controller alive here, after the core's
  // lock is gone.
  co_return agent->snapshot();
}

}  // namespace sheet_withdrawal
