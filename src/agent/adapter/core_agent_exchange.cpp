/*
 * Gives an agent run its view of the exchange and carries its proposal there as one update per
 * asset. Both entry points first turn the weak core pointer into a shared one, then take the core
 * lock to copy the application snapshot. A submission keeps that lock through its checks and gives
 * it up before sending, so slow sends do not block other users of the core. The workflow has a
 * separate mutex, taken inside the core lock and never held across a co_await.
 */
#include "agent/adapter/core_agent_exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/run_scope.hpp"
#include "agent/workflow/workflow.hpp"
#include "asset_settings/saved.hpp"
#include "core/locked_core.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/sheet_update.hpp"
#include "util/json/json.hpp"

namespace agent::adapter {

const util::json::Record<SubmitResult>& json_record(util::json::Tag<SubmitResult>) {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const auto record = util::json::Record<SubmitResult>("SubmitResult")
                                 .required("accepted", &SubmitResult::accepted)
                                 .required("changed", &SubmitResult::changed)
                                 .required("mode", &SubmitResult::mode)
                                 .required("provisional", &SubmitResult::provisional)
                                 .required("ttl_s", &SubmitResult::ttl_s);
  return record;
}

namespace {

bool live(const core::AppSnapshot& app) {
  return app.signed_in && !app.stopped && !app.credential_cleanup_pending;
}

// The hard limits a proposal about to be sent must respect: none while the bound account's asset
// settings cannot be read or the workflow holds an error; else the resolved limits. The caller
// holds the workflow's lock.
util::Result<workflow::HardLimits> limits_in_force(const workflow::Workflow& flow) {
  // Unreadable settings are reported ahead of a workflow error when both hold.
  if (!flow.asset_settings_readable()) return util::fail(asset_settings::kUnreadable);
  if (auto error = flow.tool_state().error) return util::fail(std::move(*error));
  return flow.resolved_limits();
}

// The checks of a submission and the sending of its updates, run wrapped in the run's scope with
// the core lock held (`guard`) until the updates are about to be sent. `app` is the application
// snapshot taken under that lock.
boost::asio::awaitable<util::Result<SubmitResult>> check_and_send(
    std::shared_ptr<core::LockedCore> locked, std::optional<util::async::AsyncMutex::Guard> guard,
    core::AppSnapshot app, std::shared_ptr<AgentControl> control, proposal::Proposal proposal,
    std::uint64_t generation) {
  // The client is fetched while the core lock is held; the shared pointer keeps it alive for the
  // sends after the lock is released.
  const std::shared_ptr<exchange::ExchangeClient> client = locked->core->exchange();
  const Settings settings = control->current_settings();
  // One copy of the settings serves all the checks below. If the run began at generation 7 and the
  // settings are now at 8, the proposal is refused even when the agent is enabled and not paused.
  if (settings.generation != generation || !settings.enabled || settings.paused || !live(app)) {
    co_return util::fail(std::string(kRunInvalidated));
  }
  {
    // One withdrawn asset refuses the whole proposal, so nothing is sent for the others either.
    const std::lock_guard lock(control->workflow_mutex());
    const std::set<std::string> withdrawn = control->workflow().withdrawn_assets();
    for (const auto& [symbol, patch] : proposal.assets) {
      if (withdrawn.contains(symbol)) co_return util::fail(std::string(kWithdrawnByYou));
    }
  }
  // The initial error is a placeholder that lets the result outlive the locked block; each path
  // through the block either returns or overwrites it.
  util::Result<proposal::Validated> validated = util::fail(std::string());
  {
    const std::lock_guard lock(control->workflow_mutex());
    const workflow::Workflow& flow = control->workflow();
    const auto limits = limits_in_force(flow);
    if (!limits) co_return util::fail(limits.error());
    // Limits, revision and risk are read under the same lock as the preview and merge that use
    // them, so they describe one state of the workflow.
    const workflow::ToolState state = flow.tool_state();
    const auto preview = flow.validate_preview(proposal, settings.assets, app.market, *limits,
                                               settings.generation, state.revision, state.maker_risk);
    if (!preview) co_return util::fail(preview.error());
    // The proposal is moved away here, so the preview has to come first and later steps must work
    // from the merged value.
    auto merged = flow.with_effective(std::move(proposal), *preview);
    if (!merged) co_return util::fail(merged.error());
    // The final validation runs on the merged proposal, since that is what will be sent, not on
    // the one the agent handed in.
    validated = std::move(*merged).validate(settings.assets, app.market);
  }
  if (!validated) co_return util::fail(validated.error());
  const std::optional<std::string> reason = exchange::protocol::sheet_reason(validated->reason);
  guard.reset();  // the core is not held while the updates are sent

  SubmitResult result;
  for (proposal::ValidatedUpdate& update : validated->updates) {
    // Copied before the update is moved into the send, because the symbol is still needed for the
    // record and the result.
    std::string symbol = update.update.symbol;
    update.update.reason = reason;
    const util::Status sent = co_await client->send_partial_sheet_update(std::move(update.update));
    // Updates go one at a time and the first failure ends the loop. With three updates and a
    // refused second, the first is already sent and recorded, the third is not sent, and the
    // caller receives the error without a list of changed assets.
    if (!sent) co_return util::fail(sent.error());
    control->record(symbol, validated->reason);
    result.changed.push_back(std::move(symbol));
  }
  co_return result;
}

}  // namespace

// The weak pointer means this object does not keep the core alive; a call made after the core is
// gone answers that the application is closing.
CoreAgentExchange::CoreAgentExchange(std::weak_ptr<core::LockedCore> core,
                                     std::shared_ptr<AgentControl> control)
    : core_(std::move(core)), control_(std::move(control)) {}

boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> CoreAgentExchange::snapshot() {
  const std::shared_ptr<core::LockedCore> locked = core_.lock();
  if (!locked) co_return util::fail(std::string(kAppClosing));
  core::AppSnapshot app;
  {
    // The guard lives just for the copy, so the checks below run on a private snapshot with the
    // lock free.
    auto guard = co_await locked->mutex.lock();
    app = locked->core->snapshot();
  }
  if (!app.signed_in || app.stopped || app.credential_cleanup_pending) {
    co_return util::fail(std::string(kPausedOrSignedOut));
  }
  co_return std::move(app.market);
}

// The scope is a reference used across suspensions, so the caller must keep it alive until the
// returned awaitable finishes.
boost::asio::awaitable<util::Result<SubmitResult>> CoreAgentExchange::submit(
    proposal::Proposal proposal, const run_scope::RunScope& scope) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<core::LockedCore> locked = core_.lock();
  if (!locked) co_return util::fail(std::string(kAppClosing));
  // The run's end is looked at first, before and after the wait for the core.
  if (!scope.is_active()) co_return util::fail(std::string(run_scope::kRunEnded));
  // Whichever finishes first wins and the other is cancelled: index 0 is the run's end, index 1
  // the lock guard. A run that ends while queued for the core therefore need not wait its turn.
  auto raced = co_await (scope.cancelled() || locked->mutex.lock());
  if (raced.index() == 0 || !scope.is_active()) co_return util::fail(std::string(run_scope::kRunEnded));
  // Held in an optional so that the callee can release the lock early by resetting it.
  std::optional<util::async::AsyncMutex::Guard> guard(std::get<1>(std::move(raced)));
  core::AppSnapshot app = locked->core->snapshot();
  co_return co_await scope.while_active(check_and_send(std::move(locked), std::move(guard),
                                                       std::move(app), control_,
                                                       std::move(proposal), scope.generation));
}

}  // namespace agent::adapter
