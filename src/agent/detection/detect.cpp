/*
 * Finds the two agent programs on this machine and asks each for its version and sign-in state.
 * detect searches PATH first, then the login shell, then a few fixed folders, and runs the program
 * it found twice through output, once per question. The raw answers go to version_from_output,
 * auth_method and classify, and set_status turns the verdict into the record's flags and message.
 * detect_account repeats only the sign-in question for another account, reusing the path and
 * version already found. A query that yields no answer leaves its field empty or unknown instead
 * of ending the detection.
 */
#include "agent/detection/detect.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/process/command.hpp"
#include "agent/process/runner.hpp"
#include "config/config.hpp"

namespace agent::detection {
namespace {

constexpr std::chrono::seconds kQueryLimit{10};
constexpr std::string_view kOutputSpace = " \t\n\v\f\r";

// A private generation that never moves on.
process::Generation private_generation() {
  // The static lives until the process ends, so subscriptions handed to running captures do not
  // outlive their source. Nothing here publishes to it, which leaves the time limit as the bound
  // on these queries.
  static util::async::Watch<std::uint64_t> never(0);
  return never.subscribe();
}

std::string_view trim_output(std::string_view text) {
  const auto first = text.find_first_not_of(kOutputSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kOutputSpace) - first + 1);
}

// Asks the login shell where it would find the program; the folders of the absolute paths it
// names, in order.
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_login_shell(
    std::string_view name, const std::optional<std::string>& shell, util::async::Clock& clock) {
  process::Command command;
  command.program = process::login_shell(shell);
  // The word after the script becomes $0 and the next one $1, so the name reaches the shell as a
  // quoted argument and is not parsed as script text.
  command.arg("-lc").arg(R"(command -v "$1")").arg("zsh").arg(std::string(name));
  const auto ran = co_await process::within(process::capture(command, private_generation()),
                                            kQueryLimit, clock);
  // A non-zero exit also counts as no answer here, because command -v fails that way when it finds
  // nothing. output differs and keeps such readings.
  if (!ran || !*ran || (*ran)->cancelled || !(*ran)->success) co_return std::nullopt;
  std::string_view text = (*ran)->text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_output(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Login profiles may print text of their own, and command -v answers with a bare word or a
    // definition for functions and aliases. Only absolute paths are followed.
    if (!line.starts_with('/')) continue;
    const auto folder = std::filesystem::path(line).parent_path();
    // The folder goes back through on_path, so the shell's answer has to pass the same test for an
    // executable regular file as a PATH entry.
    if (auto hit = on_path(name, folder.string())) co_return hit;
  }
  co_return std::nullopt;
}

// The usual install folders, in order; without a home the first two are relative and miss.
std::optional<std::filesystem::path> in_fixed_folders(std::string_view name,
                                                      const std::optional<std::string>& home) {
  const std::string base = home ? *home + "/" : std::string();
  for (const std::string& folder : std::vector<std::string>{
           base + ".local/bin", base + ".npm-global/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    if (auto hit = on_path(name, folder)) return hit;
  }
  return std::nullopt;
}

// The two forms match what classify reads: JSON for claude, plain text lines for codex.
std::vector<std::string> status_arguments(CliKind kind) {
  if (kind == CliKind::claude) return {"auth", "status", "--json"};
  return {"login", "status"};
}

}  // namespace

Environment Environment::of_process() {
  return {config::process_env("PATH"), config::process_env("HOME"), config::process_env("SHELL")};
}

// Walks the list entry by entry. For "/a:bin:/b" it tries /a, skips the relative bin and then
// tries /b; an empty entry is not absolute either and is skipped. One execute bit for owner, group
// or others is enough, so a hit does not prove that this user may run the file.
std::optional<std::filesystem::path> on_path(std::string_view name, std::string_view directories) {
  while (true) {
    const auto end = directories.find(':');
    const std::filesystem::path folder(std::string(directories.substr(0, end)));
    if (folder.is_absolute()) {
      const auto candidate = folder / std::string(name);
      struct stat entry {};
      if (::stat(candidate.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
          (entry.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return candidate;
    }
    // The test comes before the prefix is removed, since end + 1 would wrap to zero at npos and
    // the loop would never finish.
    if (end == std::string_view::npos) return std::nullopt;
    directories.remove_prefix(end + 1);
  }
}

// The shell, path and arguments are taken by value because a coroutine may resume after the
// caller's own objects are gone; the clock is a reference and must outlive the call.
boost::asio::awaitable<std::optional<StatusReading>> output(std::optional<std::string> shell,
                                                            std::filesystem::path program,
                                                            std::vector<std::string> args,
                                                            util::async::Clock& clock) {
  auto command = process::login_shell_command(program, shell);
  for (auto& arg : args) command.arg(std::move(arg));
  command.current_dir = std::filesystem::temp_directory_path();
  const auto ran = co_await process::within(process::capture(command, private_generation()),
                                            kQueryLimit, clock);
  // A non-zero exit is not filtered out. The text of a failed status query still matters, for
  // example "Not logged in", and success travels with it for classify to weigh.
  if (!ran || !*ran || (*ran)->cancelled) co_return std::nullopt;
  co_return StatusReading{(*ran)->success, (*ran)->text};
}

boost::asio::awaitable<DetectedCli> detect(CliKind kind, Environment environment,
                                           util::async::Clock& clock) {
  const auto name = executable_name(kind);
  // An unset PATH becomes an empty list, which yields no hit and lets the search go on to the
  // shell.
  auto path = on_path(name, environment.path.value_or(""));
  if (!path) path = co_await ask_login_shell(name, environment.shell, clock);
  if (!path) path = in_fixed_folders(name, environment.home);
  // Without a path the record is returned as built here, with status missing and the install
  // message.
  auto cli = DetectedCli::initial(kind, path);
  if (path) {
    std::vector<std::string> version_arguments{"--version"};
    const auto version =
        co_await output(environment.shell, *path, std::move(version_arguments), clock);
    // A failed version query leaves the version empty. classify then cannot answer signedIn,
    // whatever the status query says.
    if (version && version->success) cli.version = version_from_output(kind, version->text);

    const auto status = co_await output(environment.shell, *path, status_arguments(kind), clock);
    // The method has to be stored before set_status, which picks the signed-in message from it.
    if (status) cli.auth_method = auth_method(kind, status->text);
    cli.set_status(classify(kind, cli.version, status));
  }
  co_return cli;
}

boost::asio::awaitable<DetectedCli> detect_account(DetectedCli cli, accounts::Scope scope,
                                                   util::async::Clock& clock) {
  // Clears the sign-in flag, verified mark and test error copied from the default detection, so
  // none of them carries over to this account on an early return.
  cli.set_status(AuthStatus::unknown);
  const auto present = scope.check_auth_file();
  if (!present) {
    cli.message = present.error();
    co_return cli;
  }
  constexpr std::string_view kSignIn = "Open this account's terminal to sign in, then run Test.";
  if (!*present) {
    cli.set_status(AuthStatus::signedOut);
    // set_status writes a message of its own, so this text must be assigned after it.
    cli.message = kSignIn;
    co_return cli;
  }
  // Stays empty when there is no path, no command could be built or the run gave no answer, and
  // classify maps an empty reading to unknown.
  std::optional<StatusReading> reading;
  if (cli.path) {
    auto command = scope.command(*cli.path);
    if (command) {
      command->arg("login").arg("status");
      command->current_dir = std::filesystem::temp_directory_path();
      const auto ran = co_await process::within(
          process::capture(std::move(*command), private_generation()), kQueryLimit, clock);
      if (ran && *ran && !(*ran)->cancelled) reading = StatusReading{(*ran)->success, (*ran)->text};
    }
  }
  cli.auth_method = reading ? auth_method(cli.kind, reading->text) : AuthMethod::unknown;
  cli.set_status(classify(cli.kind, cli.version, reading));
  if (cli.auth_status == AuthStatus::signedOut) cli.message = kSignIn;
  co_return cli;
}

boost::asio::awaitable<std::array<DetectedCli, 2>> detect_installed() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto environment = Environment::of_process();
  // The operator starts both detections and resumes once both are done, so the wait is about that
  // of the slower one. Each receives its own copy of the same environment.
  auto [claude, codex] = co_await (detect(CliKind::claude, environment) &&
                                   detect(CliKind::codex, environment));
  std::array<DetectedCli, 2> both;
  both[0] = std::move(claude);
  both[1] = std::move(codex);
  co_return both;
}

}  // namespace agent::detection
