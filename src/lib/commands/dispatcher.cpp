#include "lib/commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lane_b/make/types/request.hpp"
#include "util/json/decode.hpp"

namespace lib::commands {
namespace {

std::string in_backquotes(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string invalid_args(const Arg& arg, const Command& command, std::string_view message) {
  return "invalid args " + in_backquotes(arg.key) + " for command " + in_backquotes(command.name) +
         ": " + std::string(message);
}

std::string not_managed(Shared shared, const Command& command) {
  return "state not managed for field " + in_backquotes(shared_name(shared)) + " on command " +
         in_backquotes(command.name);
}

std::string not_available(const Command& command) {
  return "Command " + std::string(command.name) + " is not available in this build";
}

}  // namespace

const nlohmann::json& Call::arg(std::string_view key) const {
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
      if (auto request = lane_b::make::types::read_request(value); !request) {
        return util::fail(std::move(request.error()));
      }
      return {};
    case ArgType::Record:
      // Records of later areas are decoded by their own readers when their commands land.
      return {};
  }
  return {};
}

Dispatcher::Dispatcher(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
  // The application handle is always there; every other object is registered by its area.
  lookups_[Shared::App] = [](const platform::shell::StateRegistry&, std::string_view) {
    return true;
  };
}

void Dispatcher::set_lookup(Shared shared, Lookup lookup) { lookups_[shared] = std::move(lookup); }

void Dispatcher::set_handler(std::string_view name, SyncHandler handler) {
  sync_handlers_[std::string(name)] = std::move(handler);
}

void Dispatcher::set_handler(std::string_view name, AsyncHandler handler) {
  async_handlers_[std::string(name)] = std::move(handler);
}

std::optional<std::string> Dispatcher::admit(const Command& command,
                                             const platform::shell::StateRegistry& registry,
                                             const nlohmann::json& args) const {
  auto check_shared = [&]() -> std::optional<std::string> {
    for (Shared shared : command.shared) {
      auto lookup = lookups_.find(shared);
      if (lookup == lookups_.end() || !lookup->second(registry, command.name)) {
        return not_managed(shared, command);
      }
    }
    return std::nullopt;
  };
  auto check_args = [&]() -> std::optional<std::string> {
    for (const Arg& arg : command.args) {
      auto it = args.find(arg.key);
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
  if (command.args_first) {
    if (auto failure = check_args()) return failure;
    return check_shared();
  }
  if (auto failure = check_shared()) return failure;
  return check_args();
}

Outcome Dispatcher::run_sync(const Command& command, Call& call) const {
  auto handler = sync_handlers_.find(command.name);
  if (handler == sync_handlers_.end()) return std::unexpected(not_available(command));
  return handler->second(call);
}

bool Dispatcher::handle(platform::shell::AppHandle& app,
                        platform::shell::Invocation invocation) const {
  const Command* command = find(invocation.name);
  if (command == nullptr) return false;

  auto reply = invocation.reply;
  auto send = [reply](const Outcome& outcome) {
    if (outcome) {
      reply->resolve(*outcome);
    } else {
      reply->reject(outcome.error());
    }
  };

  if (command->run == Run::Sync) {
    if (auto failure = admit(*command, app.state(), *invocation.args)) {
      reply->reject(*failure);
      return true;
    }
    Call call{*command, app, invocation.args};
    send(run_sync(*command, call));
    return true;
  }

  // Asynchronous: the whole invocation moves into its own task; nothing waits for it here.
  boost::asio::co_spawn(
      executor_,
      [this, command, app, args = invocation.args, send]() -> boost::asio::awaitable<void> {
        if (auto failure = admit(*command, app.state(), *args)) {
          send(std::unexpected(nlohmann::json(*failure)));
          co_return;
        }
        Call call{*command, app, args};
        auto handler = async_handlers_.find(command->name);
        if (handler == async_handlers_.end()) {
          send(std::unexpected(nlohmann::json(not_available(*command))));
          co_return;
        }
        send(co_await handler->second(call));
      },
      boost::asio::detached);
  return true;
}

}  // namespace lib::commands
