/*
 * Turns page calls about price closes, asset settings and sheet withdrawals into work on shared
 * objects and JSON replies. A registered handler looks its objects up in the application state,
 * reads its arguments and awaits the function that does the work, and failures come back as the
 * error side of Outcome. Closes are read here under the core's lock, whereas the withdrawal and
 * settings work receives the shared objects without this code holding that lock. The withdrawal
 * commands also push a snapshot between finishing the work and replying.
 */
#include "lib/commands/asset_commands.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "asset_settings/commands/acknowledge.hpp"
#include "asset_settings/commands/apply.hpp"
#include "asset_settings/commands/review.hpp"
#include "asset_settings/commands/view.hpp"
#include "asset_settings/registry.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "sheet_withdrawal/act.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;

namespace {

// Serves replies whose success type util::json::to_value can encode; an error is wrapped as JSON
// on the unexpected side, so the page sees either the value or the error.
template <typename T>
Outcome asset_reply(const util::Result<T>& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return util::json::to_value(*result);
}

// The snapshot for the page, followed and taken under a fresh lock of the core once the work is
// done; the lock is released before the push.
asio::awaitable<util::Status> push_fresh_snapshot(core::LockedCore& shared, const PushSnapshot& push) {
  // Declared outside the block so that it outlives the guard, whose scope ends before the push.
  core::AppSnapshot snapshot;
  {
    auto guard = co_await shared.mutex.lock();
    shared.core->follow();
    snapshot = shared.core->snapshot();
  }
  co_return push(snapshot);
}

}  // namespace

// The guard lives until the coroutine finishes, so the closes are both read and encoded under one
// hold of the lock.
asio::awaitable<Outcome> get_recent_closes_with(core::LockedCore& shared, std::string asset,
                                                std::uint64_t limit) {
  auto guard = co_await shared.mutex.lock();
  co_return asset_reply(shared.core->recent_closes(asset, static_cast<std::size_t>(limit)));
}

asio::awaitable<Outcome> sheet_withdrawal_action_with(core::LockedCore& shared,
                                                      std::string account_id,
                                                      std::uint64_t revision,
                                                      sheet_withdrawal::SheetAction action,
                                                      const PushSnapshot& push) {
  // The result is kept unexamined until the push is done, because a refused action must refresh
  // the page too. No guard is held here: push_fresh_snapshot takes the lock itself and would wait
  // forever on one held by this coroutine.
  auto outcome =
      co_await sheet_withdrawal::act(shared, std::move(account_id), revision, std::move(action));
  // Tested before the action's own outcome. If act succeeds and the push fails, the reply is
  // kCouldNotUpdateWithdrawalView, so that error does not tell whether the action went through; if
  // act fails and the push succeeds, the reply is act's error.
  if (!(co_await push_fresh_snapshot(shared, push))) {
    co_return std::unexpected(nlohmann::json(kCouldNotUpdateWithdrawalView));
  }
  if (!outcome) co_return std::unexpected(nlohmann::json(std::move(outcome.error())));
  co_return to_value(*outcome);
}

// Follows the same order as sheet_withdrawal_action_with: run, push, then report, with a failed
// push reported first.
asio::awaitable<Outcome> confirm_sheet_withdrawal_with(core::LockedCore& shared,
                                                       std::uint64_t turn_id, std::string token,
                                                       const PushSnapshot& push) {
  auto outcome = co_await sheet_withdrawal::confirm_proposal(shared, turn_id, std::move(token));
  if (!(co_await push_fresh_snapshot(shared, push))) {
    co_return std::unexpected(nlohmann::json(kCouldNotUpdateWithdrawalView));
  }
  if (!outcome) co_return std::unexpected(nlohmann::json(outcome.error()));
  // The in_place tag names the success side, so the confirmed result becomes the value of the
  // reply.
  Outcome answer(std::in_place, *outcome);
  co_return answer;
}

namespace {

// Callers keep the returned pointer in a local, which holds the core alive across their
// suspensions while the awaited functions use it by reference.
std::shared_ptr<core::LockedCore> asset_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

asio::awaitable<Outcome> get_recent_closes_call(Call& call) {
  auto shared = asset_core(call);
  co_return co_await get_recent_closes_with(*shared, call.arg("asset").get<std::string>(),
                                            call.arg("limit").get<std::uint64_t>());
}

// Works on the core and the registry alone, so unlike the settings commands further down it does
// not depend on the agent control.
asio::awaitable<Outcome> acknowledge_asset_migration_call(Call& call) {
  auto shared = asset_core(call);
  auto registry = call.app.state().try_get<asset_settings::Registry>();
  co_return asset_reply(co_await asset_settings::commands::acknowledge_migration_with(
      *shared, *registry, call.arg("accountId").get<std::string>(),
      call.arg("expectedRevision").get<std::uint64_t>()));
}

asio::awaitable<Outcome> sheet_withdrawal_action_call(Call& call) {
  auto shared = asset_core(call);
  // An action that does not decode is answered with the decoder's error before anything is run or
  // pushed.
  auto action = util::json::decode<sheet_withdrawal::SheetAction>(call.arg("action"));
  if (!action) co_return std::unexpected(nlohmann::json(std::move(action.error())));
  // Kept as a local because the awaited function takes it by reference and uses it after
  // suspending.
  const PushSnapshot push = push_to(call.app);
  co_return co_await sheet_withdrawal_action_with(
      *shared, call.arg("accountId").get<std::string>(), call.arg("revision").get<std::uint64_t>(),
      std::move(*action), push);
}

asio::awaitable<Outcome> confirm_sheet_withdrawal_call(Call& call) {
  auto shared = asset_core(call);
  const PushSnapshot push = push_to(call.app);
  co_return co_await confirm_sheet_withdrawal_with(
      *shared, call.arg("turnId").get<std::uint64_t>(), call.arg("token").get<std::string>(), push);
}

// The shared objects of the asset settings view, review and apply; none until the application
// has its agent control, whose workflow those commands read and change.
std::optional<asset_settings::commands::Services> asset_services(util::async::Runtime* runtime,
                                                                  Call& call) {
  auto agent = call.app.state().try_get<agent::AgentControl>();
  // Checked before the other objects are gathered; callers turn the empty result into
  // no_workflow().
  if (!agent) return std::nullopt;
  return asset_settings::commands::Services{
      asset_core(call), std::move(agent), call.app.state().try_get<lane_b::make::Session>(),
      call.app.state().try_get<asset_settings::Registry>(), runtime};
}

Outcome no_workflow() {
  return std::unexpected(nlohmann::json(sheet_withdrawal::kWorkflowUnavailable));
}

asio::awaitable<Outcome> asset_settings_view_call(util::async::Runtime* runtime, Call& call) {
  auto services = asset_services(runtime, call);
  if (!services) co_return no_workflow();
  co_return asset_reply(co_await asset_settings::commands::asset_settings_view(std::move(*services)));
}

asio::awaitable<Outcome> review_asset_settings_call(util::async::Runtime* runtime, Call& call) {
  // Decoded before the services are looked up, so a malformed draft gets the decoding error even
  // when there is no agent control yet.
  auto draft = util::json::decode<asset_settings::Saved>(call.arg("draft"));
  if (!draft) co_return std::unexpected(nlohmann::json(std::move(draft.error())));
  auto services = asset_services(runtime, call);
  if (!services) co_return no_workflow();
  co_return asset_reply(co_await asset_settings::commands::review_asset_settings(
      std::move(*services), call.arg("accountId").get<std::string>(), std::move(*draft)));
}

// Keeps the order of the review: request decoding first, then the services, then the work.
asio::awaitable<Outcome> apply_asset_settings_call(util::async::Runtime* runtime, Call& call) {
  auto request = util::json::decode<asset_settings::commands::ApplyRequest>(call.arg("request"));
  if (!request) co_return std::unexpected(nlohmann::json(std::move(request.error())));
  auto services = asset_services(runtime, call);
  if (!services) co_return no_workflow();
  // The page reads the reply all the same when the event cannot reach it.
  asset_settings::commands::EmitMakeSnapshot emit =
      [app = call.app](const lane_b::make::types::MakeSnapshot& snapshot) {
        (void)app.emit("make-snapshot", util::json::to_value(snapshot));
      };
  co_return asset_reply(co_await asset_settings::commands::apply_asset_settings(
      std::move(*request), std::move(*services), std::move(emit)));
}

}  // namespace

void register_asset_commands(Dispatcher& dispatcher) {
  dispatcher.set_lookup(Shared::Registry, [](const platform::shell::StateRegistry& registry,
                                             std::string_view) {
    return registry.try_get<asset_settings::Registry>() != nullptr;
  });
  dispatcher.set_handler("get_recent_closes", AsyncHandler(&get_recent_closes_call));
  dispatcher.set_handler("acknowledge_asset_migration",
                         AsyncHandler(&acknowledge_asset_migration_call));
  dispatcher.set_handler("sheet_withdrawal_action", AsyncHandler(&sheet_withdrawal_action_call));
  dispatcher.set_handler("confirm_sheet_withdrawal", AsyncHandler(&confirm_sheet_withdrawal_call));
  // The three settings handlers capture this pointer, so the runtime must outlive them.
  util::async::Runtime* runtime = &dispatcher.runtime();
  // A plain lambda that returns the coroutine's awaitable: the pointer is copied into the
  // coroutine's own frame, so the running command does not read the lambda's capture. The call is
  // passed by reference and must live until the reply is ready.
  dispatcher.set_handler("asset_settings_view", AsyncHandler([runtime](Call& call) {
                           return asset_settings_view_call(runtime, call);
                         }));
  dispatcher.set_handler("review_asset_settings", AsyncHandler([runtime](Call& call) {
                           return review_asset_settings_call(runtime, call);
                         }));
  dispatcher.set_handler("apply_asset_settings", AsyncHandler([runtime](Call& call) {
                           return apply_asset_settings_call(runtime, call);
                         }));
}

}  // namespace lib::commands
