#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/commands/table.hpp"
#include "platform/shell/app.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task_group.hpp"

namespace lib::commands {

// A command's answer: its JSON result, or its error as a JSON value (a sentence for every command
// but "make_action", whose error is an object).
using Outcome = std::expected<nlohmann::json, nlohmann::json>;

// What a command's handler receives once its shared objects were found and its arguments decoded.
struct Call {
  const Command& command;
  platform::shell::AppHandle app;
  std::shared_ptr<const nlohmann::json> args;

  // The argument under `key` (null when absent); it has already been checked by its decoder.
  const nlohmann::json& arg(std::string_view key) const;
};

using SyncHandler = std::function<Outcome(Call&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Outcome>(Call&)>;

// Answers whether the shared object named `shared` is registered for `command`.
using Lookup = std::function<bool(const platform::shell::StateRegistry&, std::string_view command)>;

// The single entry point of the page's commands: finds the command, takes its shared objects and
// arguments in table order, runs it on the main thread (synchronous commands) or as a task of its
// own on the runtime, and sends exactly one reply. The dispatcher owns the tasks of the commands
// it started: destroying it, or `cancel_all`, cancels those still running.
class Dispatcher {
 public:
  explicit Dispatcher(util::async::Runtime& runtime);

  // Each area registers its lookups and handlers when it lands; until then a command whose shared
  // object is not registered is refused by the lookup.
  void set_lookup(Shared shared, Lookup lookup);
  void set_handler(std::string_view name, SyncHandler handler);
  void set_handler(std::string_view name, AsyncHandler handler);

  // Answers whether the invocation was handled; an unknown name, or a command without a handler
  // of its run mode, is left to the shell, which rejects it.
  bool handle(platform::shell::AppHandle& app, platform::shell::Invocation invocation);

  // The checks made before a command runs, in table order: the first failing shared object or
  // argument, as the sentence the page receives.
  std::optional<std::string> admit(const Command& command,
                                   const platform::shell::StateRegistry& registry,
                                   const nlohmann::json& args) const;

  // Cancels every command task still running; their pages get no answer from them but the
  // shell's "ended without an answer".
  void cancel_all();
  // Whether a handler of the command's run mode is registered for it.
  bool has_handler(const Command& command) const;
  // How many command tasks are still running.
  std::size_t running() const;
  // The runtime the command tasks run on.
  util::async::Runtime& runtime() const { return runtime_; }

 private:
  // What the commands run with; shared with the command tasks so that none of them refers back
  // to the dispatcher itself.
  struct Tables {
    std::map<Shared, Lookup> lookups;
    std::map<std::string, SyncHandler, std::less<>> sync_handlers;
    std::map<std::string, AsyncHandler, std::less<>> async_handlers;
  };
  static std::optional<std::string> admit_with(const Tables& tables, const Command& command,
                                               const platform::shell::StateRegistry& registry,
                                               const nlohmann::json& args);

  util::async::Runtime& runtime_;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  mutable util::async::TaskGroup tasks_;
};

// Decodes one argument value by its declared type; the failure is the JSON reader's own message.
util::Status decode_arg(const Arg& arg, const nlohmann::json& value);

}  // namespace lib::commands
