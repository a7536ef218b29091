#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/accounts/scope.hpp"
#include "agent/detection/detected_cli.hpp"
#include "agent/process/command.hpp"
#include "agent/process/groups.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class RuntimeControl;
}
namespace agent::probe {
class CliDetector;
}

namespace agent::login {

inline constexpr std::chrono::seconds kSignInLimit{300};

// Runs a program's own sign-in.
class LoginCli {
 public:
  virtual ~LoginCli() = default;
  virtual boost::asio::awaitable<util::Status> run(detection::DetectedCli record,
                                                   process::Generation generation,
                                                   std::shared_ptr<process::ProcessGroups> groups) = 0;
};

// The program's sign-in command as a hidden child; the program opens the browser itself.
class BrowserLogin final : public LoginCli {
 public:
  boost::asio::awaitable<util::Status> run(detection::DetectedCli record,
                                           process::Generation generation,
                                           std::shared_ptr<process::ProcessGroups> groups) override;
};

// The sign-in command of a program, in `folder`, without the tool server's token.
util::Result<process::Command> login_command(const detection::DetectedCli& record,
                                             const std::filesystem::path& folder);

// The script that signs the default installation in, in a terminal.
util::Result<std::string> terminal_script(const detection::DetectedCli& record);
// The script that signs an additional Codex account in and then insists on private permissions.
util::Result<std::string> terminal_account_script(const detection::DetectedCli& record,
                                                  const accounts::Scope& scope);
// Writes the script to a new private file and opens it in a terminal (detached).
util::Status open_script(const std::string& script);
util::Status open_terminal(const detection::DetectedCli& record);

// The browser sign-in: the program's sign-in command under a 300-second limit while the agent is
// held for setup, then a fresh detection. The agent snapshot, or one sentence.
boost::asio::awaitable<util::Result<nlohmann::json>> sign_in(
    std::shared_ptr<probe::CliDetector> detector, std::shared_ptr<LoginCli> login,
    std::shared_ptr<RuntimeControl> control, process::Generation generation, detection::CliKind kind,
    util::async::Clock& clock = util::async::Clock::steady());

}  // namespace agent::login
