#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/accounts/scope.hpp"
#include "agent/detection/detected_cli.hpp"
#include "util/async/clock.hpp"

namespace agent::detection {

// The application's PATH, HOME and SHELL as detection reads them.
struct Environment {
  std::optional<std::string> path;
  std::optional<std::string> home;
  std::optional<std::string> shell;

  static Environment of_process();
};

// The first directory of a PATH-like list holding an executable regular file `name` (links
// followed); relative directories never qualify.
std::optional<std::filesystem::path> on_path(std::string_view name, std::string_view directories);

// Runs the program with `args` through the login shell in the temporary folder, within 10
// seconds: whether it exited with 0 and its output; nothing when it failed or timed out.
boost::asio::awaitable<std::optional<StatusReading>> output(
    std::optional<std::string> shell, std::filesystem::path program, std::vector<std::string> args,
    util::async::Clock& clock = util::async::Clock::steady());

// Finds one program, reads its version and sign-in state. Never fails: every failure is in the
// record.
boost::asio::awaitable<DetectedCli> detect(CliKind kind, Environment environment,
                                           util::async::Clock& clock = util::async::Clock::steady());

// The sign-in state of an additional account's program: `cli` (the default detection) with the
// status the program's "login status" reports for the account's home, asked through the
// account's command within 10 seconds. Without a credential file: signed out.
boost::asio::awaitable<DetectedCli> detect_account(DetectedCli cli, accounts::Scope scope,
                                                   util::async::Clock& clock = util::async::Clock::steady());

// Both programs, Claude Code first, detected concurrently.
boost::asio::awaitable<std::array<DetectedCli, 2>> detect_installed();

}  // namespace agent::detection
