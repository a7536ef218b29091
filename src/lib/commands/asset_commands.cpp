#include "lib/commands/asset_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "asset_settings/commands/acknowledge.hpp"
#include "asset_settings/registry.hpp"
#include "sheet_withdrawal/act.hpp"
#include "util/json/json.hpp"

// g++ 12 reports a spurious -Wmismatched-new-delete on some coroutine frames (Asio's frames have
// a matching class-specific new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lib::commands {

namespace asio = boost::asio;

namespace {

template <typename T>
Outcome asset_reply(const util::Result<T>& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return util::json::to_value(*result);
}

// The snapshot for the page, taken under a fresh lock of the core once the work is done; the
// lock is released before the push.
asio::awaitable<util::Status> push_fresh_snapshot(core::LockedCore& shared, const PushSnapshot& push) {
  core::AppSnapshot snapshot;
  {
    auto guard = co_await shared.mutex.lock();
    snapshot = shared.core->snapshot();
  }
  co_return push(snapshot);
}

}  // namespace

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
  auto outcome =
      co_await sheet_withdrawal::act(shared, std::move(account_id), revision, std::move(action));
  if (!(co_await push_fresh_snapshot(shared, push))) {
    co_return std::unexpected(nlohmann::json(kCouldNotUpdateWithdrawalView));
  }
  if (!outcome) co_return std::unexpected(nlohmann::json(std::move(outcome.error())));
  co_return to_value(*outcome);
}

asio::awaitable<Outcome> confirm_sheet_withdrawal_with(core::LockedCore& shared,
                                                       std::uint64_t turn_id, std::string token,
                                                       const PushSnapshot& push) {
  auto outcome = co_await sheet_withdrawal::confirm_proposal(shared, turn_id, std::move(token));
  if (!(co_await push_fresh_snapshot(shared, push))) {
    co_return std::unexpected(nlohmann::json(kCouldNotUpdateWithdrawalView));
  }
  if (!outcome) co_return std::unexpected(nlohmann::json(outcome.error()));
  Outcome answer(std::in_place, *outcome);
  co_return answer;
}

namespace {

std::shared_ptr<core::LockedCore> asset_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

asio::awaitable<Outcome> get_recent_closes_call(Call& call) {
  auto shared = asset_core(call);
  co_return co_await get_recent_closes_with(*shared, call.arg("asset").get<std::string>(),
                                            call.arg("limit").get<std::uint64_t>());
}

asio::awaitable<Outcome> acknowledge_asset_migration_call(Call& call) {
  auto shared = asset_core(call);
  auto registry = call.app.state().try_get<asset_settings::Registry>();
  co_return asset_reply(co_await asset_settings::commands::acknowledge_migration_with(
      *shared, *registry, call.arg("accountId").get<std::string>(),
      call.arg("expectedRevision").get<std::uint64_t>()));
}

asio::awaitable<Outcome> sheet_withdrawal_action_call(Call& call) {
  auto shared = asset_core(call);
  auto action = util::json::decode<sheet_withdrawal::SheetAction>(call.arg("action"));
  if (!action) co_return std::unexpected(nlohmann::json(std::move(action.error())));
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

// The asset settings view, its review and the apply read the Make lane through its session's
// requests and the agent workflow.
asio::awaitable<Outcome> asset_settings_workflow_call(Call& call) {
  auto agent = call.app.state().try_get<agent::AgentControl>();
  if (!agent) {
    co_return std::unexpected(nlohmann::json(sheet_withdrawal::kWorkflowUnavailable));
  }
  co_return std::unexpected(nlohmann::json("Command " + std::string(call.command.name) +
                                           " is not available in this build"));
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
  for (const char* name : {"asset_settings_view", "review_asset_settings", "apply_asset_settings"}) {
    dispatcher.set_handler(name, AsyncHandler(&asset_settings_workflow_call));
  }
}

}  // namespace lib::commands
