/*
 * Handles the commands that configure agents, manage their accounts, test them and sign them in.
 * Entries take the controller, and the core where needed, from the app's state, decode the
 * arguments and turn a worker's result into a JSON reply. Workers pass through small shared
 * admission checks: no update in progress, no run or test under way, an account that fits its
 * agent. Adding, renaming or removing an account, or opening its terminal, also needs the setup
 * permit, so two of these cannot overlap. Tests and sign-ins start by taking a setup generation,
 * which goes on to the code that carries them out.
 */
#include "lib/commands/agent_commands.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/detection/detect.hpp"
#include "agent/login/login.hpp"
#include "agent/probe/probe.hpp"
#include "lib/commands/dispatcher.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;

using agent::AgentControl;
using agent::detection::CliKind;
using agent::detection::DetectedCli;

namespace agent_commands_file {

// The update check alone, under the core's lock, released on return.
asio::awaitable<util::Status> update_check(core::LockedCore& shared) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  co_return util::Status{};
}

// The installed program of `kind`, copied under the detected programs' lock.
std::optional<DetectedCli> installed_program(AgentControl& control, CliKind kind) {
  for (const auto& cli : control.detected()) {
    // An entry of the right kind that was not found is passed over. With a single entry for the
    // kind and found false the result is empty, whereas detected_of returns that entry.
    if (cli.kind == kind && cli.found) return cli;
  }
  return std::nullopt;
}

// The detected program of `kind`, found or not.
std::optional<DetectedCli> detected_of(AgentControl& control, CliKind kind) {
  for (const auto& cli : control.detected()) {
    if (cli.kind == kind) return cli;
  }
  return std::nullopt;
}

}  // namespace agent_commands_file

using namespace agent_commands_file;

// --- Admission ----------------------------------------------------------------------------------

asio::awaitable<util::Result<agent::process::Generation>> admit_agent_probe(core::LockedCore& shared,
                                                                            AgentControl& control) {
  // The core's lock is already released when this returns, so a long test or sign-in does not keep
  // other commands waiting for the core.
  if (auto checked = co_await update_check(shared); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  co_return control.subscribe_setup_generation();
}

// Covers strategy runs and agent tests, and answers for the moment of the call only. Commands that
// need the setup permit take it first and ask this afterwards.
util::Status admit_account_edit(AgentControl& control) {
  if (control.run_in_progress() || control.current_settings().testing) {
    return util::fail(std::string(kWaitForAgentOperation));
  }
  return {};
}

util::Status validate_agent_account_selection(AgentControl& control,
                                              const agent::configuration::Selection& selection) {
  // The default account has nothing to look up. This return must stay ahead of the lookup, which
  // dereferences the account id.
  if (selection.default_account()) return {};
  auto found = control.account_cli(*selection.account_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // An account belongs to the program it was found with. Selecting an account of one kind for an
  // agent of another kind is refused, even though the account exists.
  if (found->first.kind != selection.kind) return util::fail("Account does not belong to this agent");
  return {};
}

// --- Configuration and accounts -----------------------------------------------------------------

agent::configuration::Configuration get_agent_configuration_with(AgentControl& control) {
  return control.with_configuration(
      [](agent::configuration::Store& store) { return store.saved().configuration; });
}

util::Result<nlohmann::json> save_agent_configuration_with(
    AgentControl& control, const agent::configuration::Configuration& configuration) {
  if (auto idle = admit_account_edit(control); !idle) return std::unexpected(std::move(idle.error()));
  // All selections are checked before anything is saved. If the second of three names an unknown
  // account, the first is not saved either.
  for (const auto& selection : configuration.agents) {
    if (auto valid = validate_agent_account_selection(control, selection); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  if (auto saved = control.save_configuration(configuration); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return control.snapshot();
}

util::Result<nlohmann::json> add_agent_account_with(AgentControl& control, CliKind kind,
                                                    std::string_view label) {
  // The attempt does not wait: if another command holds the permit, the caller is told so at once.
  // The permit is kept until the function returns and so covers the registry change as well.
  const auto permit = control.setup_permit().try_lock();
  if (!permit) return util::fail(std::string(kSetupAlreadyRunning));
  if (auto idle = admit_account_edit(control); !idle) return std::unexpected(std::move(idle.error()));
  // The program may be absent from the detected list, or listed as not found. Either way it is
  // passed on, and the registry decides whether the account can be added.
  const std::optional<DetectedCli> program = detected_of(control, kind);
  auto added = control.with_accounts([&](agent::accounts::Registry& registry) {
    return registry.add(kind, label, program);
  });
  if (!added) return std::unexpected(std::move(added.error()));
  return control.snapshot();
}

util::Result<nlohmann::json> rename_agent_account_with(AgentControl& control,
                                                       std::string_view account_id,
                                                       std::string_view label) {
  const auto permit = control.setup_permit().try_lock();
  if (!permit) return util::fail(std::string(kSetupAlreadyRunning));
  if (auto idle = admit_account_edit(control); !idle) return std::unexpected(std::move(idle.error()));
  // The registry is changed in a single call; if it refuses the id or the label, its error goes
  // back to the caller and no snapshot is built.
  auto renamed = control.with_accounts(
      [&](agent::accounts::Registry& registry) { return registry.rename(account_id, label); });
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return control.snapshot();
}

util::Result<nlohmann::json> remove_agent_account_with(AgentControl& control,
                                                       std::string_view account_id, bool confirmed) {
  const auto permit = control.setup_permit().try_lock();
  if (!permit) return util::fail(std::string(kSetupAlreadyRunning));
  if (auto idle = admit_account_edit(control); !idle) return std::unexpected(std::move(idle.error()));
  // The registry goes first because it can refuse, for example over the confirmation flag it is
  // given. On a refusal the configuration keeps its reference to the account and a current run
  // goes on.
  auto removed = control.with_accounts([&](agent::accounts::Registry& registry) {
    return registry.remove(account_id, confirmed);
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  control.with_configuration(
      [&](agent::configuration::Store& store) { store.forget_account(account_id); });
  // No run goes on under the removed account.
  control.invalidate_strategy_run();
  // Restored last, when the saved configuration has been told to forget the account and the run
  // has been invalidated.
  control.restore_configured_agent();
  return control.snapshot();
}

// Takes the controller as a shared pointer and the id by value, because both are moved into the
// test, which then owns what it needs for as long as it runs.
asio::awaitable<util::Result<nlohmann::json>> test_agent_account_with(
    core::LockedCore& shared, std::shared_ptr<AgentControl> control, std::string account_id,
    util::async::Clock& clock) {
  auto generation = co_await admit_agent_probe(shared, *control);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  co_return co_await agent::account_control::test_account(std::move(control), std::move(account_id),
                                                          std::move(*generation), clock);
}

asio::awaitable<util::Status> open_agent_account_terminal_with(core::LockedCore& shared,
                                                               AgentControl& control,
                                                               std::string account_id) {
  // Held in the coroutine's frame, so it stays taken across the wait for the core's lock. An
  // account edit tried in the meantime is refused.
  const auto permit = control.setup_permit().try_lock();
  if (!permit) co_return util::fail(std::string(kSetupAlreadyRunning));
  if (auto checked = co_await update_check(shared); !checked) co_return checked;
  // Asked after the wait, since a run or a test may have begun while this coroutine was suspended.
  if (auto idle = admit_account_edit(control); !idle) co_return idle;
  auto found = control.account_cli(account_id);
  if (!found) co_return util::fail(std::move(found.error()));
  auto script = agent::login::terminal_account_script(found->first, found->second);
  if (!script) co_return util::fail(std::move(script.error()));
  // The script is built from the account's program together with the second part of the lookup, so
  // the terminal opens for this account and not for the default one.
  co_return agent::login::open_script(*script);
}

// --- Setup --------------------------------------------------------------------------------------

asio::awaitable<util::Status> configure_agent_with(core::LockedCore& shared, AgentControl& control,
                                                   std::optional<CliKind> kind,
                                                   std::vector<std::string> assets) {
  // Unlike the terminal commands, this keeps the core's lock to the end, because set_quote_assets
  // is called on the core itself.
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  // The assets are passed here first and moved only in the last call. Swapping the two would hand
  // this call a list that has been moved from.
  if (auto selected = control.configure_selection(kind, assets); !selected) co_return selected;
  // A refusal from here on keeps the selection and the configuration saved above.
  co_return co_await shared.core->set_quote_assets(std::move(assets));
}

// Detection comes first and its result is published to the controller before the accounts are
// refreshed, so a caller that waits for this sees both brought up to date.
asio::awaitable<void> refresh_agents(AgentControl& control) {
  const auto found = co_await agent::detection::detect_installed();
  control.update_detection_mode(std::vector<DetectedCli>(found.begin(), found.end()), true);
  co_await control.refresh_account_detection();
}

asio::awaitable<util::Result<nlohmann::json>> test_agent(core::LockedCore& shared,
                                                         std::shared_ptr<AgentControl> control,
                                                         CliKind kind, bool automatic,
                                                         util::async::Clock& clock) {
  // The controller is used by reference for admission and moved only in the final call, so nothing
  // may touch the pointer after that.
  auto generation = co_await admit_agent_probe(shared, *control);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  // The detector and the tester carry no state: fresh ones for every check.
  auto detector = std::make_shared<agent::probe::InstalledDetector>();
  auto tester = std::make_shared<agent::probe::CliTester>();
  co_return co_await agent::probe::test_agent_mode(std::move(detector), std::move(*generation),
                                                   std::move(tester), std::move(control), kind,
                                                   automatic, clock);
}

// Same admission as a test, but the work goes to sign_in with a browser login. An update in
// progress refuses it before the detector or the login is created.
asio::awaitable<util::Result<nlohmann::json>> login_agent_with(core::LockedCore& shared,
                                                               std::shared_ptr<AgentControl> control,
                                                               CliKind kind,
                                                               util::async::Clock& clock) {
  auto generation = co_await admit_agent_probe(shared, *control);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  auto detector = std::make_shared<agent::probe::InstalledDetector>();
  auto login = std::make_shared<agent::login::BrowserLogin>();
  co_return co_await agent::login::sign_in(std::move(detector), std::move(login), std::move(control),
                                           std::move(*generation), kind, clock);
}

asio::awaitable<util::Status> open_agent_terminal_with(core::LockedCore& shared,
                                                       AgentControl& control, CliKind kind) {
  if (auto checked = co_await update_check(shared); !checked) co_return checked;
  // The same two conditions as admit_account_edit, answered with a different text. The setup
  // permit is not taken here.
  if (control.current_settings().testing || control.run_in_progress()) {
    co_return util::fail("Wait for agent setup to finish");
  }
  // Needs a program that was really found: an entry listed with found false ends in the refusal
  // below and not in an attempt to open it.
  const auto program = installed_program(control, kind);
  if (!program) co_return util::fail("CLI not installed");
  co_return agent::login::open_terminal(*program);
}

// Takes neither the setup permit nor the core's lock, so it does not have to wait for a command
// that holds one of them. The cancel comes first, then the setup groups are paused.
void cancel_agent_setup(AgentControl& control) {
  control.cancel_setup();
  control.setup_groups()->pause();
}

// --- The command entries ------------------------------------------------------------------------

namespace agent_commands_file {

// The error is wrapped as JSON, so a refusal and a snapshot travel to the caller in the same
// format.
Outcome json_reply(util::Result<nlohmann::json> result) {
  if (!result) return std::unexpected(nlohmann::json(std::move(result.error())));
  return std::move(*result);
}

// For commands with nothing to report: success becomes JSON null, failure the error as JSON.
Outcome null_reply(const util::Status& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return nlohmann::json(nullptr);
}

// Shared ownership matters to the asynchronous entries, which hold the pointer in their frame
// while a worker runs on a plain reference.
std::shared_ptr<AgentControl> control_of(const Call& call) {
  return call.app.state().try_get<AgentControl>();
}

std::shared_ptr<core::LockedCore> core_of(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

// An argument the dispatcher has already checked against its type.
template <typename T>
T decoded_arg(const Call& call, std::string_view key) {
  // Dereferenced without looking at the error, so use it only for arguments covered by that
  // earlier check.
  return *util::json::decode<T>(call.arg(key));
}

Outcome get_agent_call(Call& call) { return control_of(call)->snapshot(); }

Outcome get_agent_configuration_call(Call& call) {
  return util::json::to_value(get_agent_configuration_with(*control_of(call)));
}

Outcome save_agent_configuration_call(Call& call) {
  return json_reply(save_agent_configuration_with(
      *control_of(call), decoded_arg<agent::configuration::Configuration>(call, "configuration")));
}

Outcome add_agent_account_call(Call& call) {
  // The label is passed as a reference into the call's argument. That is enough because the worker
  // finishes before this entry returns; the asynchronous entries copy their strings instead.
  return json_reply(add_agent_account_with(*control_of(call), decoded_arg<CliKind>(call, "kind"),
                                           call.arg("label").get_ref<const std::string&>()));
}

Outcome rename_agent_account_call(Call& call) {
  return json_reply(rename_agent_account_with(*control_of(call),
                                              call.arg("accountId").get_ref<const std::string&>(),
                                              call.arg("label").get_ref<const std::string&>()));
}

Outcome remove_agent_account_call(Call& call) {
  return json_reply(remove_agent_account_with(
      *control_of(call), call.arg("accountId").get_ref<const std::string&>(),
      call.arg("confirmed").get<bool>()));
}

Outcome acknowledge_agent_notice_call(Call& call) {
  // Accepts both values, so the same command can also withdraw an earlier acceptance.
  control_of(call)->set_notice_accepted(call.arg("accepted").get<bool>());
  return nlohmann::json(nullptr);
}

Outcome cancel_agent_setup_call(Call& call) {
  cancel_agent_setup(*control_of(call));
  return nlohmann::json(nullptr);
}

asio::awaitable<Outcome> refresh_agent_accounts_call(Call& call) {
  auto control = control_of(call);
  co_await control->refresh_account_detection();
  // Taken after the wait, so the reply already shows the refreshed accounts.
  co_return control->snapshot();
}

asio::awaitable<Outcome> test_agent_account_call(Call& call) {
  auto shared = core_of(call);
  co_return json_reply(co_await test_agent_account_with(
      *shared, control_of(call), call.arg("accountId").get<std::string>()));
}

asio::awaitable<Outcome> open_agent_account_terminal_call(Call& call) {
  auto shared = core_of(call);
  auto control = control_of(call);
  co_return null_reply(co_await open_agent_account_terminal_with(
      *shared, *control, call.arg("accountId").get<std::string>()));
}

asio::awaitable<Outcome> configure_agent_call(Call& call) {
  auto shared = core_of(call);
  auto control = control_of(call);
  std::optional<CliKind> kind;
  // JSON null means that no kind was given, and the empty optional is passed on as such. The null
  // test has to come first, because decoding null as a kind would not give a usable value.
  if (!call.arg("kind").is_null()) kind = decoded_arg<CliKind>(call, "kind");
  co_return null_reply(co_await configure_agent_with(
      *shared, *control, kind, decoded_arg<std::vector<std::string>>(call, "assets")));
}

asio::awaitable<Outcome> refresh_agents_call(Call& call) {
  auto control = control_of(call);
  co_await refresh_agents(*control);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Outcome> test_agent_call(Call& call) {
  auto shared = core_of(call);
  // Anything but a boolean counts as false. With null the first test already fails and get is not
  // called, which would throw on a value that is not a boolean.
  const bool automatic = call.arg("automatic").is_boolean() && call.arg("automatic").get<bool>();
  co_return json_reply(
      co_await test_agent(*shared, control_of(call), decoded_arg<CliKind>(call, "kind"), automatic));
}

// The controller is passed on as a shared pointer and not kept here, so the sign-in itself holds
// it while it runs.
asio::awaitable<Outcome> login_agent_call(Call& call) {
  auto shared = core_of(call);
  co_return json_reply(
      co_await login_agent_with(*shared, control_of(call), decoded_arg<CliKind>(call, "kind")));
}

asio::awaitable<Outcome> open_agent_terminal_call(Call& call) {
  auto shared = core_of(call);
  auto control = control_of(call);
  co_return null_reply(
      co_await open_agent_terminal_with(*shared, *control, decoded_arg<CliKind>(call, "kind")));
}

}  // namespace agent_commands_file

void register_agent_commands(Dispatcher& dispatcher) {
  // Tells the dispatcher whether an agent controller is registered at all. The entries dereference
  // the pointer they fetch, so they count on its being present.
  dispatcher.set_lookup(Shared::Agent, [](const platform::shell::StateRegistry& registry,
                                          std::string_view) {
    return registry.try_get<AgentControl>() != nullptr;
  });
  // Commands that finish without waiting are registered as synchronous; those that await the core,
  // a detection or a test are asynchronous. An entry that gains a co_await has to change its
  // wrapper here too.
  dispatcher.set_handler("get_agent", SyncHandler(&get_agent_call));
  dispatcher.set_handler("get_agent_configuration", SyncHandler(&get_agent_configuration_call));
  dispatcher.set_handler("save_agent_configuration", SyncHandler(&save_agent_configuration_call));
  dispatcher.set_handler("add_agent_account", SyncHandler(&add_agent_account_call));
  dispatcher.set_handler("rename_agent_account", SyncHandler(&rename_agent_account_call));
  dispatcher.set_handler("remove_agent_account", SyncHandler(&remove_agent_account_call));
  dispatcher.set_handler("acknowledge_agent_notice", SyncHandler(&acknowledge_agent_notice_call));
  dispatcher.set_handler("cancel_agent_setup", SyncHandler(&cancel_agent_setup_call));
  dispatcher.set_handler("refresh_agent_accounts", AsyncHandler(&refresh_agent_accounts_call));
  dispatcher.set_handler("test_agent_account", AsyncHandler(&test_agent_account_call));
  dispatcher.set_handler("open_agent_account_terminal",
                         AsyncHandler(&open_agent_account_terminal_call));
  dispatcher.set_handler("configure_agent", AsyncHandler(&configure_agent_call));
  dispatcher.set_handler("refresh_agents", AsyncHandler(&refresh_agents_call));
  dispatcher.set_handler("test_agent", AsyncHandler(&test_agent_call));
  dispatcher.set_handler("login_agent", AsyncHandler(&login_agent_call));
  dispatcher.set_handler("open_agent_terminal", AsyncHandler(&open_agent_terminal_call));
}

}  // namespace lib::commands
