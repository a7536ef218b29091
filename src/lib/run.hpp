#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell/app.hpp"
#include "updater/settings.hpp"

namespace lib {
namespace commands {
class Dispatcher;
}  // namespace commands

// Registers the handlers of every page command on `dispatcher`.
void register_commands(commands::Dispatcher& dispatcher);

// Additions to the application that only tests make: scripts run in the page and message channels
// through which a test observes it, plus a hook that runs after the setup step.
struct RunOptions {
  std::vector<std::string> user_scripts;
  std::vector<std::pair<std::string, std::function<void(platform::shell::AppHandle&, const nlohmann::json&)>>>
      message_channels;
  std::function<void(platform::shell::AppHandle&)> after_setup;
  // The updater's section and trust anchor in place of the built-in ones.
  std::optional<updater::UpdaterSettings> updater;
};

// The whole life of the process: configuration, the application context, the window and the event
// loop. Never returns; the process ends in the quit sequence (status 0), on a refused configuration
// (status 2), on a fatal start-up failure (status 101), or becomes the installed update.
[[noreturn]] void run(RunOptions options = {});

}  // namespace lib
