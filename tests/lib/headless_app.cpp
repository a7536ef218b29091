// The application without its window, for tests that must kill it: the set-up step's assembly over
// the data folder named by the first argument (configured from the environment, as the application
// is), and the page's commands read from standard input, one JSON object {"id", "cmd", "args"} a
// line. Each reply is printed as one line {"id", "ok": value} or {"id", "err": value}. Once
// assembled it prints {"ready": true}; a failed assembly prints {"failed": sentence} and exits
// with status 1. At the end of its input it ends as a quit would: the commands and background
// tasks are cancelled.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "platform/shell/app.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task_group.hpp"

namespace {

using nlohmann::json;

std::mutex output;

void print(const json& line) {
  const std::lock_guard lock(output);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

class LineReply final : public platform::shell::Reply {
 public:
  explicit LineReply(json id) : id_(std::move(id)) {}
  void resolve(const json& value) override { print({{"id", id_}, {"ok", value}}); }
  void reject(const json& value) override { print({{"id", id_}, {"err", value}}); }

 private:
  json id_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: headless_app DATA_FOLDER\n";
    return 2;
  }
  auto configuration = config::Config::from_env();
  if (!configuration) {
    print({{"failed", configuration.error()}});
    return 1;
  }
  util::async::Runtime runtime;
  lib::commands::Dispatcher dispatcher(runtime);
  lib::register_commands(dispatcher);
  util::async::TaskGroup background;
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
  if (auto assembled = lib::assemble(app, argv[1], std::move(*configuration), runtime, background);
      !assembled) {
    print({{"failed", assembled.error()}});
    return 1;
  }
  print({{"ready", true}, {"pid", ::getpid()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    const json call = json::parse(line, nullptr, false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      print({{"id", nullptr}, {"err", "Not a command line"}});
      continue;
    }
    auto reply = std::make_shared<LineReply>(call.value("id", json()));
    json args = call.value("args", json::object());
    platform::shell::Invocation invocation{call["cmd"].get<std::string>(),
                                           std::make_shared<const json>(std::move(args)), reply};
    if (!dispatcher.handle(app, std::move(invocation))) reply->reject("Unknown command");
  }
  dispatcher.cancel_all();
  background.cancel_all();
  runtime.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
