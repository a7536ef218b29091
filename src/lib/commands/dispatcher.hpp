#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/commands/table.hpp"
#include "platform/shell/app.hpp"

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
// own on the runtime, and sends exactly one reply.
class Dispatcher {
 public:
  explicit Dispatcher(boost::asio::any_io_executor executor);

  // Each area registers its lookups and handlers when it lands; until then a command whose shared
  // object is not registered is refused by the lookup.
  void set_lookup(Shared shared, Lookup lookup);
  void set_handler(std::string_view name, SyncHandler handler);
  void set_handler(std::string_view name, AsyncHandler handler);

  // Answers whether the invocation was handled; an unknown name is left to the shell, which
  // rejects it.
  bool handle(platform::shell::AppHandle& app, platform::shell::Invocation invocation) const;

  // The checks made before a command runs, in table order: the first failing shared object or
  // argument, as the sentence the page receives.
  std::optional<std::string> admit(const Command& command,
                                   const platform::shell::StateRegistry& registry,
                                   const nlohmann::json& args) const;

 private:
  Outcome run_sync(const Command& command, Call& call) const;

  boost::asio::any_io_executor executor_;
  std::map<Shared, Lookup> lookups_;
  std::map<std::string, SyncHandler, std::less<>> sync_handlers_;
  std::map<std::string, AsyncHandler, std::less<>> async_handlers_;
};

// Decodes one argument value by its declared type; the failure is the JSON reader's own message.
util::Status decode_arg(const Arg& arg, const nlohmann::json& value);

}  // namespace lib::commands
