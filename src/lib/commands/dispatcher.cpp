/*
 * Routes a page invocation to the handler registered under its name and sends back one JSON answer
 * or error. Areas first fill the shared tables with lookups and handlers; `handle` then finds the
 * command, has `admit_with` test its shared objects and arguments, and runs the handler.
 * Synchronous commands run inside `handle`, while asynchronous ones become tasks held in `tasks_`.
 * The argument check only proves that a value decodes and drops the decoded result, so a handler
 * decodes its arguments again from `Call::args`.
 */
#include "lib/commands/dispatcher.hpp"

#include "agent/configuration/selection.hpp"
#include "agent/configuration/store.hpp"
#include "agent/detection/cli_kind.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "asset_settings/commands/apply_request.hpp"
#include "asset_settings/saved.hpp"
#include "charts/interval.hpp"
#include "exchange_maker_risk/settings.hpp"
#include "lane_b/make/types/request.hpp"
#include "lane_b/take/input.hpp"
#include "maker_loss/action.hpp"
#include "maker_risk/policy.hpp"
#include "sheet_withdrawal/sheet_action.hpp"
#include "util/json/decode.hpp"
#include "util/json/tagged_variant.hpp"

namespace lib::commands {
namespace {

std::string in_backquotes(std::string_view text) { return "`" + std::string(text) + "`"; }

// Builds the sentence for a bad argument: key `policy` of command `save_maker_risk` gives "invalid
// args `policy` for command `save_maker_risk`: " followed by the message.
std::string invalid_args(const Arg& arg, const Command& command, std::string_view message) {
  return "invalid args " + in_backquotes(arg.key) + " for command " + in_backquotes(command.name) +
         ": " + std::string(message);
}

std::string not_managed(Shared shared, const Command& command) {
  return "state not managed for field " + in_backquotes(shared_name(shared)) + " on command " +
         in_backquotes(command.name);
}

}  // namespace

const nlohmann::json& Call::arg(std::string_view key) const {
  // Static, so the reference handed out for an absent key stays valid after the call. The
  // reference to a present member is valid only as long as the arguments object that `args`
  // shares.
  static const nlohmann::json kNull;
  auto it = args->find(key);
  return it == args->end() ? kNull : *it;
}

namespace {

// The reader's own message, without the path of the member inside the argument.
template <typename T>
util::Status check(const nlohmann::json& value) {
  if (auto decoded = util::json::decode_detailed<T>(value); !decoded) {
    return util::fail(decoded.error().message);
  }
  return {};
}

}  // namespace

util::Status decode_arg(const Arg& arg, const nlohmann::json& value) {
  switch (arg.type) {
    case ArgType::Text: return check<std::string>(value);
    case ArgType::U64: return check<std::uint64_t>(value);
    case ArgType::Bool: return check<bool>(value);
    case ArgType::TextList: return check<std::vector<std::string>>(value);
    case ArgType::MakeRequest:
      // This reader fails with a plain message already, so its error is passed on as it is instead
      // of going through `check`.
      if (auto request = lane_b::make::types::read_request(value); !request) {
        return util::fail(std::move(request.error()));
      }
      return {};
    case ArgType::ExchangeRiskPolicy: return check<exchange_maker_risk::Policy>(value);
    case ArgType::MakerLossAction: return check<maker_loss::Action>(value);
    case ArgType::TakeInput: return check<lane_b::take::Input>(value);
    case ArgType::ChartInterval: return check<charts::Interval>(value);
    case ArgType::SheetAction: return check<sheet_withdrawal::SheetAction>(value);
    case ArgType::AssetSettings: return check<asset_settings::Saved>(value);
    case ArgType::ApplyRequest: return check<asset_settings::commands::ApplyRequest>(value);
    case ArgType::AgentKind: return check<agent::detection::CliKind>(value);
    case ArgType::AgentConfiguration: return check<agent::configuration::Configuration>(value);
    case ArgType::AgentSelection: return check<agent::configuration::Selection>(value);
    case ArgType::HardLimits: return check<agent::workflow::HardLimits>(value);
    case ArgType::MakerRiskPolicy: return check<maker_risk::Policy>(value);
  }
  return {};
}

Dispatcher::Dispatcher(util::async::Runtime& runtime) : runtime_(runtime) {
  // The application handle is always there; every other object is registered by its area.
  tables_->lookups[Shared::App] = [](const platform::shell::StateRegistry&, std::string_view) {
    return true;
  };
}

// Assigning through the map keeps one lookup per shared object: a second registration replaces the
// first. The handler maps behave the same way per name.
void Dispatcher::set_lookup(Shared shared, Lookup lookup) {
  tables_->lookups[shared] = std::move(lookup);
}

void Dispatcher::set_handler(std::string_view name, SyncHandler handler) {
  tables_->sync_handlers[std::string(name)] = std::move(handler);
}

void Dispatcher::set_handler(std::string_view name, AsyncHandler handler) {
  tables_->async_handlers[std::string(name)] = std::move(handler);
}

std::optional<std::string> Dispatcher::admit(const Command& command,
                                             const platform::shell::StateRegistry& registry,
                                             const nlohmann::json& args) const {
  return admit_with(*tables_, command, registry, args);
}

// Looks only in the map of the command's own run mode, so an asynchronous handler registered for a
// synchronous command does not count.
bool Dispatcher::has_handler(const Command& command) const {
  return command.run == Run::Sync ? tables_->sync_handlers.contains(command.name)
                                  : tables_->async_handlers.contains(command.name);
}

void Dispatcher::cancel_all() { tasks_.cancel_all(); }

std::size_t Dispatcher::running() const { return tasks_.running(); }

// Static and fed with the tables, so a running task can make the same checks as `admit` without
// touching the dispatcher. Both checks stop at the first failure, and an empty result means the
// command may run.
std::optional<std::string> Dispatcher::admit_with(const Tables& tables, const Command& command,
                                                  const platform::shell::StateRegistry& registry,
                                                  const nlohmann::json& args) {
  auto check_shared = [&]() -> std::optional<std::string> {
    for (Shared shared : command.shared) {
      auto lookup = tables.lookups.find(shared);
      // A shared object with no lookup registered is refused with the same sentence as one whose
      // lookup answers false.
      if (lookup == tables.lookups.end() || !lookup->second(registry, command.name)) {
        return not_managed(shared, command);
      }
    }
    return std::nullopt;
  };
  auto check_args = [&]() -> std::optional<std::string> {
    for (const Arg& arg : command.args) {
      auto it = args.find(arg.key);
      // Null counts as absent only for an optional argument, which is then skipped without
      // decoding. For a required argument, null goes to the decoder, and whether it passes depends
      // on the declared type.
      const bool absent = it == args.end() || (arg.optional && it->is_null());
      if (absent) {
        if (arg.optional) continue;
        return invalid_args(arg, command,
                            "command " + std::string(command.name) + " missing required key " +
                                std::string(arg.key));
      }
      if (auto decoded = decode_arg(arg, *it); !decoded) {
        return invalid_args(arg, command, decoded.error());
      }
    }
    return std::nullopt;
  };
  // The order matters only when both checks would fail: it decides which of the two sentences the
  // page receives.
  if (command.args_first) {
    if (auto failure = check_args()) return failure;
    return check_shared();
  }
  if (auto failure = check_shared()) return failure;
  return check_args();
}

bool Dispatcher::handle(platform::shell::AppHandle& app, platform::shell::Invocation invocation) {
  const Command* command = find(invocation.name);
  if (command == nullptr) return false;

  // Copied out of the invocation and captured by value, so an asynchronous task can still answer
  // after `handle` has returned.
  auto reply = invocation.reply;
  auto send = [reply](const Outcome& outcome) {
    if (outcome) {
      reply->resolve(*outcome);
    } else {
      reply->reject(outcome.error());
    }
  };

  if (command->run == Run::Sync) {
    // A command without a handler is left to the shell, as an unknown name is; the application
    // registers one for every command of the table.
    auto handler = tables_->sync_handlers.find(command->name);
    if (handler == tables_->sync_handlers.end()) return false;
    // A refusal still returns true, because the invocation has been answered here; false would
    // hand it to the shell for a second answer.
    if (auto failure = admit(*command, app.state(), *invocation.args)) {
      reply->reject(*failure);
      return true;
    }
    Call call{*command, app, invocation.args};
    send(handler->second(call));
    return true;
  }

  // Tested before the task is spawned, while false can still be returned to the shell. The task
  // relies on this when it dereferences the result of `find` without a test.
  if (!tables_->async_handlers.contains(command->name)) return false;
  // Asynchronous: the whole invocation moves into a task of its own, owned by the dispatcher;
  // nothing waits for it here.
  tasks_.add(runtime_.spawn(
      [](std::shared_ptr<const Tables> tables, const Command* command, platform::shell::AppHandle app,
         std::shared_ptr<const nlohmann::json> args,
         decltype(send) send) -> boost::asio::awaitable<void> {
        // The task takes what it needs as parameters, not captures: parameters are copied into the
        // coroutine frame, whereas captures would die with the temporary lambda at the first
        // suspension. Admission runs inside the task, so the lookups see the registry as it is
        // when the task runs.
        if (auto failure = admit_with(*tables, *command, app.state(), *args)) {
          send(std::unexpected(nlohmann::json(*failure)));
          co_return;
        }
        // A local of the coroutine, so the reference given to the handler stays valid across the
        // handler's suspensions.
        Call call{*command, app, args};
        // The handler object itself lives in the tables. Holding `tables` in this frame keeps it,
        // and whatever it captured, alive until its coroutine has finished.
        send(co_await tables->async_handlers.find(command->name)->second(call));
      }(tables_, command, app, invocation.args, send)));
  return true;
}

}  // namespace lib::commands
