#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::process {

// Work done in a forked child after its standard streams, session and working folder are set and
// just before it executes the program. It runs where only async-signal-safe calls are allowed:
// system calls on memory prepared before the fork, no allocation, no locks. It answers 0, or the
// errno value that keeps the child from starting (the run then fails to start).
class PreExecHook {
 public:
  virtual ~PreExecHook() = default;
  virtual int run() noexcept = 0;
};

// A child process not started yet: the program, its arguments, the changes made to the
// application's environment for it, and its working folder. Standard input is always the null
// device; standard output and error are pipes unless `quiet` sends them to the null device.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // A value sets the variable; nothing removes it. Other variables are inherited, unless
  // `clear_env`: then the child gets exactly the values set here and no run marker.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> current_dir;
  bool quiet = false;
  bool clear_env = false;
  // With a hook the child is forked (and leads a session of its own) instead of spawned.
  std::shared_ptr<PreExecHook> pre_exec;

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
  }
  Command& remove_env(std::string name) {
    env[std::move(name)] = std::nullopt;
    return *this;
  }
};

// The user's login shell: `shell` when it is an absolute path to a program named "zsh" or
// "bash", else "/bin/zsh" when it exists, else "/bin/bash".
std::string login_shell(std::optional<std::string_view> shell);

// Runs the login shell itself, for `program`: PATH becomes the program's folder followed by the
// application's PATH.
Command cli_shell(const std::filesystem::path& program, std::optional<std::string_view> shell);

// The login shell replacing itself with `program`: `-lc 'exec "$@"' zsh PROGRAM`. The caller
// appends the program's own arguments.
Command login_shell_command(const std::filesystem::path& program,
                            std::optional<std::string_view> shell);

// `login_shell_command` with the application's SHELL.
Command clean_command(const std::filesystem::path& program);

// Prints the Codex home (the login environment's CODEX_HOME, else "$HOME/.codex") between two
// NUL bytes.
Command codex_home_command(const std::filesystem::path& program);

}  // namespace agent::process
