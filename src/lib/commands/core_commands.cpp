/*
 * Runs the core's commands, such as signing in, stopping and resuming, and answers with a snapshot
 * of the resulting state. Dispatched actions go from dispatch through command_notifying to
 * command, which returns an outcome and a snapshot together; the snapshot is pushed to the page
 * before the reply is formed. Most work happens under the core's lock, but a sign-in and its
 * cancelling release it around the provider calls. Reading the snapshot goes through command
 * without a push, and setting the quote assets has its own path.
 */
#include "lib/commands/core_commands.hpp"

#include <nlohmann/json.hpp>

namespace lib::commands {
namespace {

using Kind = CoreAction::Kind;

// The caller holds the core's lock. Synchronising needs no operation of its own, since command
// synchronises afterwards anyway, and the two sign-in kinds are diverted before this is reached;
// all three therefore fall out to success.
boost::asio::awaitable<util::Status> run_operation(core::Core& core, const CoreAction& action) {
  switch (action.kind) {
    case Kind::sign_out: co_return co_await core.sign_out();
    case Kind::stop: co_return co_await core.stop();
    case Kind::resume: co_return co_await core.resume_guarded(action.make_epoch);
    case Kind::reconnect: co_return co_await core.reconnect();
    case Kind::synchronise:
    case Kind::sign_in:
    case Kind::cancel_sign_in: break;
  }
  co_return util::Status{};
}

// Closing step of every action but cancel: the exchange's latest state applied and followed, then
// the snapshot.
boost::asio::awaitable<core::AppSnapshot> synchronised(core::LockedCore& shared) {
  // Takes the lock itself, so a caller must have released its own guard first.
  auto guard = co_await shared.mutex.lock();
  co_await shared.core->sync_exchange_state();
  shared.core->follow();
  co_return shared.core->snapshot();
}

// Works in three steps: begin under the lock, wait for the provider without it, then finish under
// it again. The closing synchronisation runs even when beginning failed, so the reply carries a
// current snapshot either way.
boost::asio::awaitable<CoreOutcome> sign_in(core::LockedCore& shared, const PushSnapshot& push) {
  std::optional<core::SignInStart> start;
  util::Status outcome;
  {
    auto guard = co_await shared.mutex.lock();
    // There are three results: an error becomes the outcome, a SignInStart leads to the browser
    // step, and any other value leaves both `start` empty and the outcome successful, which skips
    // straight to the closing step.
    auto begun = shared.core->begin_sign_in();
    shared.core->follow();
    const auto first = push(shared.core->snapshot());
    (void)first;  // the page learns the outcome from the reply and the closing push
    if (!begun) {
      outcome = util::fail(begun.error());
    } else if (auto* handed = std::get_if<core::SignInStart>(&*begun)) {
      start = std::move(*handed);
    }
  }
  if (start) {
    // The browser step waits for the user; the core stays free meanwhile.
    std::string device_name = start->device_name;
    auto issued = co_await start->auth->sign_in(std::move(device_name));
    // Whatever the provider issued, including a failure, is handed to the core, which decides the
    // outcome. This guard ends with the block, before synchronised locks again.
    auto guard = co_await shared.mutex.lock();
    outcome = co_await shared.core->finish_sign_in(std::move(issued));
  }
  core::AppSnapshot snapshot = co_await synchronised(shared);
  co_return CoreOutcome{std::move(outcome), std::move(snapshot)};
}

boost::asio::awaitable<CoreOutcome> cancel_sign_in(core::LockedCore& shared) {
  std::shared_ptr<auth::AuthProvider> auth;
  {
    auto guard = co_await shared.mutex.lock();
    // The request is recorded under the lock before the provider is told, and the shared pointer
    // taken here keeps the provider alive once the lock is gone.
    shared.core->lifecycle()->cancel_requested = true;
    auth = shared.core->auth();
  }
  // Awaited without the lock, so other commands can use the core while the provider cancels.
  co_await auth->cancel();
  auto guard = co_await shared.mutex.lock();
  shared.core->follow();
  co_return CoreOutcome{util::Status{}, shared.core->snapshot()};
}

Outcome reply(const CoreOutcome& done) {
  // On failure the reply holds just the error; command_notifying has already pushed the snapshot
  // by then.
  if (!done.outcome) return std::unexpected(nlohmann::json(done.outcome.error()));
  return to_value(done.snapshot);
}

std::shared_ptr<core::LockedCore> shared_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

boost::asio::awaitable<Outcome> dispatch_call(Call& call, Kind kind) {
  // These locals own the objects until dispatch finishes, which itself receives a bare reference
  // and pointer. A null agent is accepted there.
  auto shared = shared_core(call);
  auto agent = call.app.state().try_get<agent::AgentControl>();
  const PushSnapshot push = push_to(call.app);
  co_return co_await dispatch(*shared, agent.get(), kind, push);
}

boost::asio::awaitable<Outcome> get_snapshot_call(Call& call) {
  auto shared = shared_core(call);
  co_return co_await get_snapshot_with(*shared);
}

boost::asio::awaitable<Outcome> set_quote_assets_call(Call& call) {
  auto shared = shared_core(call);
  auto assets = call.arg("assets").get<std::vector<std::string>>();
  const PushSnapshot push = push_to(call.app);
  co_return co_await set_quote_assets_with(*shared, std::move(assets), push);
}

}  // namespace

boost::asio::awaitable<CoreOutcome> command(core::LockedCore& shared, CoreAction action,
                                            const PushSnapshot& push) {
  if (action.kind == Kind::sign_in) co_return co_await sign_in(shared, push);
  if (action.kind == Kind::cancel_sign_in) co_return co_await cancel_sign_in(shared);

  // One hold covers the operation, the synchronisation and the snapshot, so no other holder of the
  // lock can change the state between them.
  auto guard = co_await shared.mutex.lock();
  util::Status outcome = co_await run_operation(*shared.core, action);
  co_await shared.core->sync_exchange_state();
  shared.core->follow();
  core::AppSnapshot snapshot = shared.core->snapshot();
  // A failure caused by a refused or revoked device key is told with the core's notice about it.
  if (!outcome && snapshot.market.credential_error && snapshot.startup_error) {
    outcome = util::fail(*snapshot.startup_error);
  }
  co_return CoreOutcome{std::move(outcome), std::move(snapshot)};
}

boost::asio::awaitable<Outcome> command_notifying(core::LockedCore& shared, CoreAction action,
                                                  const PushSnapshot& push) {
  const CoreOutcome done = co_await command(shared, action, push);
  // Runs after command has released the lock. A failed push replaces the reply even when the
  // action succeeded.
  if (const auto pushed = push(done.snapshot); !pushed) {
    co_return std::unexpected(nlohmann::json(kCouldNotUpdateScreen));
  }
  co_return reply(done);
}

boost::asio::awaitable<Outcome> dispatch(core::LockedCore& shared, agent::AgentControl* agent,
                                         CoreAction::Kind kind, const PushSnapshot& push) {
  // The epoch stays empty unless the action is a resume and an agent exists; run_operation passes
  // it to resume_guarded as it is.
  CoreAction action{kind, std::nullopt};
  if (agent != nullptr) {
    // The agent and the Make lane stop before the core is even locked.
    if (kind == Kind::sign_out || kind == Kind::stop) agent->pause();
    // Read without the core's lock: a STOP after this moment supersedes the resume.
    if (kind == Kind::resume) action.make_epoch = agent->lifecycle().epoch();
  }
  co_return co_await command_notifying(shared, action, push);
}

boost::asio::awaitable<Outcome> get_snapshot_with(core::LockedCore& shared) {
  const CoreAction synchronise;
  const PushSnapshot nothing;
  // command uses its push just for signing in, so an empty one serves here. The reply is built
  // from the snapshot without consulting the outcome.
  const CoreOutcome done = co_await command(shared, synchronise, nothing);
  co_return to_value(done.snapshot);
}

boost::asio::awaitable<Outcome> set_quote_assets_with(core::LockedCore& shared,
                                                      std::vector<std::string> assets,
                                                      const PushSnapshot& push) {
  auto guard = co_await shared.mutex.lock();
  const util::Status outcome = co_await shared.core->set_quote_assets(std::move(assets));
  shared.core->follow();
  const core::AppSnapshot snapshot = shared.core->snapshot();
  // Pushed while the lock is still held, so no other holder can change the core between this
  // snapshot and its push. The assets' outcome is examined later: the page is refreshed after a
  // refusal too.
  const util::Status pushed = push(snapshot);
  guard.unlock();
  if (!pushed) co_return std::unexpected(nlohmann::json(kCouldNotUpdateScreen));
  if (!outcome) co_return std::unexpected(nlohmann::json(outcome.error()));
  co_return to_value(snapshot);
}

void register_core_commands(Dispatcher& dispatcher) {
  dispatcher.set_lookup(Shared::Core, [](const platform::shell::StateRegistry& registry,
                                         std::string_view) {
    return registry.try_get<core::LockedCore>() != nullptr;
  });
  dispatcher.set_handler("get_snapshot", AsyncHandler(&get_snapshot_call));
  dispatcher.set_handler("set_quote_assets", AsyncHandler(&set_quote_assets_call));
  const std::pair<std::string_view, Kind> dispatched[] = {
      {"sign_in", Kind::sign_in}, {"cancel_sign_in", Kind::cancel_sign_in},
      {"sign_out", Kind::sign_out}, {"stop", Kind::stop},
      {"resume", Kind::resume},   {"reconnect", Kind::reconnect},
  };
  for (const auto& [name, kind] : dispatched) {
    // The kind is copied into each handler, because the table is local and gone once registration
    // returns.
    dispatcher.set_handler(name, AsyncHandler([kind](Call& call) { return dispatch_call(call, kind); }));
  }
}

}  // namespace lib::commands
