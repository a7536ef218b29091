/*
 * Handles the user's commands on agent chats, plans, limits and reset. An entry takes the shared
 * core and the agent controller from the app's state, reads its arguments and awaits a worker
 * coroutine, whose result becomes the JSON reply. The workers check the core's snapshot first and
 * then act on the controller; workflow changes made here go through a helper that locks the
 * workflow for one call. Apart from the chat selection, a worker keeps the core's lock until it
 * ends, so its checks and its change fall under one hold.
 */
#include "lib/commands/agent_chat_commands.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "lib/commands/agent_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;

using agent::AgentControl;

namespace agent_chat_commands_file {

constexpr std::string_view kSignInForChats = "Sign in before changing chats";
constexpr std::string_view kPausedOrSignedOut = "Agent is paused or signed out";
constexpr std::string_view kConfirmClosing =
    "Confirm closing this chat: it has an unapplied preview or a run in progress.";

// The chat form of the sign-in check: signed in, no credential cleanup pending.
bool chats_allowed(const core::AppSnapshot& snapshot) {
  // A pending cleanup counts as signed out: with signed_in true and credential_cleanup_pending
  // true the answer is false.
  return snapshot.signed_in && !snapshot.credential_cleanup_pending;
}

// The run form: also not stopped.
bool runs_allowed(const core::AppSnapshot& snapshot) {
  // While the app is stopped but signed in, chats and limits can still be edited, yet no message,
  // plan or run can be queued.
  return chats_allowed(snapshot) && !snapshot.stopped;
}

// One workflow call under the workflow's lock.
template <typename F>
decltype(auto) with_workflow(AgentControl& control, F&& body) {
  // The guard ends as soon as the body returns, so the body has to finish its work in the call
  // itself. A returned reference into the workflow or a returned awaitable would be used after the
  // lock is gone, which is why the bodies here are plain lambdas that hand back results.
  const std::lock_guard lock(control.workflow_mutex());
  return body(control.workflow());
}

// Carries an error over to the JSON result type of the workers, whatever the value type of the
// failed result, a Status included. Call it only on a result that holds an error; the error is
// moved out, so the result is spent afterwards.
template <typename T>
util::Result<nlohmann::json> refused(util::Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

}  // namespace agent_chat_commands_file

using namespace agent_chat_commands_file;

asio::awaitable<util::Result<nlohmann::json>> set_agent_chat_selection_with(
    core::LockedCore& shared, AgentControl& control, std::uint64_t conversation,
    agent::configuration::Selection selection) {
  // The snapshot is declared outside the block so that it outlives the guard. Everything after the
  // block works on this copy, without the core's lock.
  core::AppSnapshot snapshot;
  {
    auto guard = co_await shared.mutex.lock();
    snapshot = shared.core->snapshot();
  }
  if (!chats_allowed(snapshot)) co_return util::fail(std::string(kSignInForChats));
  // Nothing is changed until the idle check, the selection's own validation, the account check and
  // the configured check have all passed, so a refusal leaves the chat's agent as it was.
  if (auto idle = admit_account_edit(control); !idle) co_return refused(idle);
  if (auto valid = selection.validate(); !valid) co_return refused(valid);
  if (auto account = validate_agent_account_selection(control, selection); !account) {
    co_return refused(account);
  }
  const auto configured = get_agent_configuration_with(control);
  // Only the kind is compared. A selection passes when some configured agent has the same kind,
  // even if that agent is saved with another account; the account was checked on its own just
  // before.
  if (std::ranges::none_of(configured.agents, [&](const agent::configuration::Selection& agent) {
        return agent.kind == selection.kind;
      })) {
    co_return util::fail("Configure this agent in Settings first");
  }
  auto set = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
    return workflow.set_selection(conversation, selection);
  });
  // When the workflow refuses the selection, the command ends here, before any run is invalidated
  // or the controller's agent is touched.
  if (!set) co_return refused(set);
  // A run of the previous agent stops; the chat's agent takes over.
  control.invalidate_strategy_run();
  control.restore_configured_agent();
  co_return control.snapshot();
}

// Returns the controller's answer to the request and no snapshot, so success says that the run was
// accepted and nothing about how it went. The guard is still held when the run is requested, which
// keeps the checks and the request under one hold of the core's lock.
asio::awaitable<util::Status> run_agent_now(core::LockedCore& shared, AgentControl& control) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  if (!runs_allowed(shared.core->snapshot())) co_return util::fail(std::string(kPausedOrSignedOut));
  co_return control.request_run();
}

// Serves both messages and plan previews, which differ only in the flag passed on to request_turn.
// An update in progress is reported before the sign-in state, so when both would refuse, the
// caller sees the update text.
asio::awaitable<util::Result<nlohmann::json>> send_agent_chat_with(core::LockedCore& shared,
                                                                   AgentControl& control,
                                                                   std::string text, bool preview) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  if (!runs_allowed(shared.core->snapshot())) co_return util::fail(std::string(kPausedOrSignedOut));
  if (auto requested = control.request_turn(text, preview); !requested) co_return refused(requested);
  co_return control.snapshot();
}

asio::awaitable<util::Result<nlohmann::json>> apply_agent_plan(core::LockedCore& shared,
                                                               AgentControl& control,
                                                               std::uint64_t turn_id) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  // One copy serves both the admission check and request_apply, so the plan is applied against the
  // same state that let it through.
  const core::AppSnapshot snapshot = shared.core->snapshot();
  if (!runs_allowed(snapshot)) co_return util::fail(std::string(kPausedOrSignedOut));
  if (auto requested = control.request_apply(turn_id, snapshot); !requested) {
    co_return refused(requested);
  }
  co_return control.snapshot();
}

// Runs one edit, chosen by its kind, and gathers the outcome in a single status, so that the agent
// restore and the reply at the end are shared by all kinds. Signing in is enough here; a stopped
// app does not block it.
asio::awaitable<util::Result<nlohmann::json>> edit_agent_chat(core::LockedCore& shared,
                                                              AgentControl& control, ChatEdit edit) {
  using Kind = ChatEdit::Kind;
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  if (!chats_allowed(shared.core->snapshot())) co_return util::fail(std::string(kSignInForChats));
  // Starts out as success. Opening a chat returns a value of another type, so only its error is
  // copied in; when it succeeds, this initial value stands.
  util::Status edited;
  switch (edit.kind) {
    case Kind::open: {
      auto opened = with_workflow(
          control, [](agent::workflow::Workflow& workflow) { return workflow.new_conversation(); });
      if (!opened) edited = util::fail(std::move(opened.error()));
      break;
    }
    case Kind::switch_to:
      edited = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
        return workflow.switch_conversation(edit.conversation);
      });
      break;
    case Kind::rename:
      edited = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
        return workflow.rename_conversation(edit.conversation, edit.title);
      });
      break;
    case Kind::close: {
      // Closing takes two separate workflow calls: the first learns what would be lost, the second
      // closes. The lock is free between them so that a run can be stopped in the middle.
      auto summary = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
        return workflow.close_requirement(edit.conversation);
      });
      if (!summary) {
        edited = util::fail(std::move(summary.error()));
        break;
      }
      // Example: a chat with no run but an unapplied preview, closed with confirmed false, gives
      // the confirmation text and stays open. The same request with confirmed true goes on, and a
      // chat with neither needs no confirmation.
      if ((summary->running || summary->has_unapplied_preview) && !edit.confirmed) {
        edited = util::fail(std::string(kConfirmClosing));
        break;
      }
      // The chat's run stops before the chat goes; the workflow's lock is not held for it.
      if (summary->running) control.invalidate_strategy_run();
      // The user's confirmation is handed on as well, since the requirement was read under an
      // earlier hold of the workflow's lock.
      edited = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
        return workflow.close_conversation(edit.conversation, edit.confirmed);
      });
      break;
    }
  }
  // A failed edit returns before the configured agent is restored. A run stopped for a close that
  // then fails is not started again here.
  if (!edited) co_return refused(edited);
  // The configured agent follows the chat that is now active.
  if (!control.run_in_progress()) control.restore_configured_agent();
  co_return control.snapshot();
}

asio::awaitable<util::Result<nlohmann::json>> save_agent_limits_with(
    core::LockedCore& shared, AgentControl& control, agent::workflow::HardLimits limits) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  if (!chats_allowed(shared.core->snapshot())) {
    co_return util::fail("Sign in before changing limits");
  }
  // Limits that fail validation are refused before the run is stopped, so bad input does not cost
  // the user a running agent.
  if (auto valid = limits.validate(); !valid) co_return refused(valid);
  // A run that started under the old limits stops before they change.
  control.invalidate_strategy_run();
  auto saved = with_workflow(control, [&](agent::workflow::Workflow& workflow) {
    return workflow.set_limits(std::move(limits));
  });
  if (!saved) co_return refused(saved);
  // The limits were moved into the workflow, so the allowed assets are read back from what it now
  // holds and not from the spent parameter.
  auto allowed = with_workflow(
      control, [](agent::workflow::Workflow& workflow) { return workflow.limits(); });
  if (!allowed) co_return refused(allowed);
  std::vector<std::string> assets = allowed->allowed_assets;
  // The settings take a copy, and this has to come before the move into set_quote_assets below,
  // which may leave the list empty. With allowed assets BTC and ETH, both the settings and the
  // core receive those two.
  control.change([&](agent::Settings& settings) { settings.assets = assets; });
  // This wait happens with the core's lock held. If it fails, the caller gets the error although
  // the limits and the agent's settings already carry the new values; nothing is rolled back.
  if (auto quoted = co_await shared.core->set_quote_assets(std::move(assets)); !quoted) {
    co_return refused(quoted);
  }
  co_return control.snapshot();
}

// Clears the asset list only; the other settings keep their values.
void reset_agent_state(AgentControl& control) {
  control.change([](agent::Settings& settings) { settings.assets.clear(); });
}

asio::awaitable<util::Result<nlohmann::json>> reset_agent_workflow(core::LockedCore& shared,
                                                                   AgentControl& control) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  if (!chats_allowed(shared.core->snapshot())) {
    co_return util::fail("Sign in before resetting agent settings");
  }
  // The run is stopped before the workflow is reset, so it does not go on against the cleared
  // record. If the reset then fails, the run stays stopped while the settings and the quote assets
  // are untouched.
  control.invalidate_strategy_run();
  auto reset = with_workflow(control,
                             [](agent::workflow::Workflow& workflow) { return workflow.reset(); });
  if (!reset) co_return refused(reset);
  reset_agent_state(control);
  // The exchange is asked to quote no asset.
  std::vector<std::string> none;
  // An error here reaches the caller after the workflow and the settings have been reset, and both
  // stay that way.
  if (auto quoted = co_await shared.core->set_quote_assets(std::move(none)); !quoted) {
    co_return refused(quoted);
  }
  co_return control.snapshot();
}

// --- The command entries ------------------------------------------------------------------------

namespace agent_chat_commands_file {

// Both sides of the reply are JSON: a worker's error is converted into a JSON value and returned
// as the unexpected side, a snapshot is moved through unchanged.
Outcome chat_reply(util::Result<nlohmann::json> result) {
  if (!result) return std::unexpected(nlohmann::json(std::move(result.error())));
  return std::move(*result);
}

// Returns shared ownership, so the entry's coroutine frame keeps the controller alive while a
// worker that takes it by reference is suspended.
std::shared_ptr<AgentControl> chat_control(const Call& call) {
  return call.app.state().try_get<AgentControl>();
}

std::shared_ptr<core::LockedCore> chat_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

std::uint64_t conversation_of(const Call& call) {
  return call.arg("conversationId").get<std::uint64_t>();
}

asio::awaitable<Outcome> set_agent_chat_selection_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  // Dereferenced at once: the argument must already have been checked against its type when the
  // entry runs.
  auto selection = *util::json::decode<agent::configuration::Selection>(call.arg("selection"));
  co_return chat_reply(co_await set_agent_chat_selection_with(*shared, *control,
                                                              conversation_of(call),
                                                              std::move(selection)));
}

asio::awaitable<Outcome> run_agent_now_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  const util::Status queued = co_await run_agent_now(*shared, *control);
  // There is no snapshot to send back, so success is answered with JSON null.
  if (!queued) co_return std::unexpected(nlohmann::json(queued.error()));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Outcome> send_agent_chat_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  co_return chat_reply(
      co_await send_agent_chat_with(*shared, *control, call.arg("text").get<std::string>(), false));
}

asio::awaitable<Outcome> preview_agent_plan_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  co_return chat_reply(
      co_await send_agent_chat_with(*shared, *control, call.arg("text").get<std::string>(), true));
}

asio::awaitable<Outcome> apply_agent_plan_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  co_return chat_reply(
      co_await apply_agent_plan(*shared, *control, call.arg("turnId").get<std::uint64_t>()));
}

// Common end of the four chat entries. Each fills only the fields that its kind reads and leaves
// the rest at their defaults.
asio::awaitable<Outcome> edit_agent_chat_call(Call& call, ChatEdit edit) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  co_return chat_reply(co_await edit_agent_chat(*shared, *control, std::move(edit)));
}

asio::awaitable<Outcome> new_agent_chat_call(Call& call) {
  ChatEdit edit;
  edit.kind = ChatEdit::Kind::open;
  co_return co_await edit_agent_chat_call(call, std::move(edit));
}

asio::awaitable<Outcome> switch_agent_chat_call(Call& call) {
  ChatEdit edit;
  edit.kind = ChatEdit::Kind::switch_to;
  edit.conversation = conversation_of(call);
  co_return co_await edit_agent_chat_call(call, std::move(edit));
}

asio::awaitable<Outcome> rename_agent_chat_call(Call& call) {
  ChatEdit edit;
  edit.kind = ChatEdit::Kind::rename;
  edit.conversation = conversation_of(call);
  edit.title = call.arg("title").get<std::string>();
  co_return co_await edit_agent_chat_call(call, std::move(edit));
}

asio::awaitable<Outcome> close_agent_chat_call(Call& call) {
  ChatEdit edit;
  edit.kind = ChatEdit::Kind::close;
  edit.conversation = conversation_of(call);
  edit.confirmed = call.arg("confirmed").get<bool>();
  co_return co_await edit_agent_chat_call(call, std::move(edit));
}

asio::awaitable<Outcome> save_agent_limits_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  // Only decoding is relied on here; whether the values are acceptable is decided by the worker
  // through validate.
  auto limits = *util::json::decode<agent::workflow::HardLimits>(call.arg("limits"));
  co_return chat_reply(co_await save_agent_limits_with(*shared, *control, std::move(limits)));
}

asio::awaitable<Outcome> reset_agent_workflow_call(Call& call) {
  auto shared = chat_core(call);
  auto control = chat_control(call);
  co_return chat_reply(co_await reset_agent_workflow(*shared, *control));
}

}  // namespace agent_chat_commands_file

// Binds the command names to their entries. All of them are asynchronous, because each worker
// waits for the core's lock.
void register_agent_chat_commands(Dispatcher& dispatcher) {
  dispatcher.set_handler("set_agent_chat_selection", AsyncHandler(&set_agent_chat_selection_call));
  dispatcher.set_handler("run_agent_now", AsyncHandler(&run_agent_now_call));
  dispatcher.set_handler("send_agent_chat", AsyncHandler(&send_agent_chat_call));
  dispatcher.set_handler("preview_agent_plan", AsyncHandler(&preview_agent_plan_call));
  dispatcher.set_handler("apply_agent_plan", AsyncHandler(&apply_agent_plan_call));
  dispatcher.set_handler("new_agent_chat", AsyncHandler(&new_agent_chat_call));
  dispatcher.set_handler("switch_agent_chat", AsyncHandler(&switch_agent_chat_call));
  dispatcher.set_handler("close_agent_chat", AsyncHandler(&close_agent_chat_call));
  dispatcher.set_handler("rename_agent_chat", AsyncHandler(&rename_agent_chat_call));
  dispatcher.set_handler("save_agent_limits", AsyncHandler(&save_agent_limits_call));
  dispatcher.set_handler("reset_agent_workflow", AsyncHandler(&reset_agent_workflow_call));
}

}  // namespace lib::commands
