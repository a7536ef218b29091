/*
 * Connects the updater to the page's commands by turning its results into JSON. Installing and
 * checking are coroutines, while the known version is read synchronously; these handler kinds
 * match the run modes in the command table.
 */
#include "lib/commands/update_commands.hpp"

#include "updater/updater.hpp"

namespace lib::commands {
namespace {

boost::asio::awaitable<Outcome> install_update_call(Call& call) {
  platform::shell::AppHandle app = call.app;
  auto installed = co_await updater::install_update(std::move(app));
  if (!installed) co_return std::unexpected(nlohmann::json(installed.error()));
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Outcome> check_for_updates_call(Call& call) {
  platform::shell::AppHandle app = call.app;
  // A check returns a plain result with no separate error branch, so whatever it holds goes to the
  // page through to_json.
  const updater::CheckResult result = co_await updater::check_for_updates(std::move(app));
  co_return updater::to_json(result);
}

Outcome available_update_call(Call& call) {
  auto version = updater::available_update(call.app);
  // Null tells the page that no version is available.
  return version ? nlohmann::json(*version) : nlohmann::json(nullptr);
}

}  // namespace

void register_update_commands(Dispatcher& dispatcher) {
  dispatcher.set_handler("install_update", AsyncHandler(&install_update_call));
  dispatcher.set_handler("check_for_updates", AsyncHandler(&check_for_updates_call));
  dispatcher.set_handler("available_update", SyncHandler(&available_update_call));
}

}  // namespace lib::commands
