/*
 * Builds commands that reach a program through the user's login shell; nothing is started here.
 * login_shell picks the shell, cli_shell puts the program's folder in front of PATH, and the
 * remaining builders add the script that the shell runs.
 */
#include "agent/process/command.hpp"

#include <unistd.h>

#include "config/config.hpp"

namespace agent::process {

std::string login_shell(std::optional<std::string_view> shell) {
  if (shell && shell->starts_with('/')) {
    const auto name = std::filesystem::path(*shell).filename();
    if (name == "zsh" || name == "bash") return std::string(*shell);
  }
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  return "/bin/bash";
}

Command cli_shell(const std::filesystem::path& program, std::optional<std::string_view> shell) {
  Command command;
  command.program = login_shell(shell);
  const auto folder = program.parent_path();
  // A bare name such as "tool" has no parent folder; PATH is then inherited unchanged.
  if (!folder.empty()) {
    std::string path = folder.string();
    if (const auto inherited = config::process_env("PATH")) path += ":" + *inherited;
    command.set_env("PATH", std::move(path));
  }
  return command;
}

Command login_shell_command(const std::filesystem::path& program,
                            std::optional<std::string_view> shell) {
  Command command = cli_shell(program, shell);
  // The word "zsh" fills $0, so "$@" starts with the program. Without it the program's path would
  // become $0 and be missing from the exec.
  command.arg("-lc").arg(R"(exec "$@")").arg("zsh").arg(program.string());
  return command;
}

namespace {
std::optional<std::string> shell_variable() { return config::process_env("SHELL"); }
}  // namespace

Command clean_command(const std::filesystem::path& program) {
  return login_shell_command(program, shell_variable());
}

Command codex_home_command(const std::filesystem::path& program) {
  Command command = cli_shell(program, shell_variable());
  command.arg("-lc").arg(R"(printf '\0%s\0' "${CODEX_HOME:-$HOME/.codex}")").arg("zsh");
  return command;
}

}  // namespace agent::process
