/*
 * Builds the sign-in commands of the command-line agents and runs them in one of two ways. The
 * browser path, sign_in, takes the setup permit, races a hidden child against a timer, then
 * detects the program again and publishes the new record. The terminal path writes a shell script
 * to a temporary file and hands it to a terminal emulator, with no permit and no wait for the
 * result. Both paths draw on the same argument list. The browser path shares the process groups,
 * the settings and the detection list with the rest of the agent, so guards undo its marks on each
 * way out, and the generation tells whether it has been cancelled meanwhile.
 */
#include "agent/login/login.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/runtime_control.hpp"
#include "agent/probe/probe.hpp"
#include "agent/process/runner.hpp"
#include "agent/temp_folder.hpp"
#include "config/config.hpp"
#include "util/random.hpp"
#include "util/text/utf8.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the terminal
// starts with the app's own environment.
extern char** environ;

namespace agent::login {
namespace {

using detection::CliKind;
using detection::DetectedCli;

constexpr std::string_view kNotInstalled = "CLI not installed";
constexpr std::string_view kCancelled = "Sign-in cancelled";
constexpr std::string_view kIncomplete =
    "Browser sign-in did not complete. Use Open Terminal, then Check again.";

// Arguments only, without the program: Claude is started as "auth login --claudeai", and every
// other kind as plain "login".
std::vector<std::string> sign_in_arguments(CliKind kind) {
  if (kind == CliKind::claude) return {"auth", "login", "--claudeai"};
  return {"login"};
}

// Quoted for the shell: in single quotes, each single quote written as '\''.
std::string quote(std::string_view text) {
  // The loop runs over the well_formed copy, not over the caller's bytes. For example, it's
  // becomes 'it'\''s': the quoted text is closed, an escaped quote is added and the quoting opens
  // again. Empty text becomes '', which the shell still passes as an argument.
  const std::string valid = util::text::well_formed(text);
  std::string out = "'";
  for (const char c : valid) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell() { return process::login_shell(config::process_env("SHELL")); }

// The guard of one browser sign-in: ending it pauses the agent's process groups (killing what the
// sign-in left running) and clears the setup mark.
class Session {
 public:
  // Made only after the testing mark is set, because the destructor clears that mark whoever set
  // it.
  explicit Session(std::shared_ptr<RuntimeControl> control) : control_(std::move(control)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // The groups are paused while testing is still set, so the setup mark disappears only after
    // the pause call has returned.
    control_->setup_groups()->pause();
    control_->change([](Settings& settings) { settings.testing = false; });
  }

 private:
  std::shared_ptr<RuntimeControl> control_;
};

// Create it only after try_take_setup_permit has succeeded, since the destructor gives the permit
// back without asking. A copy would give it back twice.
struct Permit {
  std::shared_ptr<RuntimeControl> control;
  ~Permit() { control->give_setup_permit(); }
};

}  // namespace

util::Result<process::Command> login_command(const DetectedCli& record,
                                             const std::filesystem::path& folder) {
  if (!record.path) return util::fail(std::string(kNotInstalled));
  auto command = process::clean_command(*record.path);
  for (auto& arg : sign_in_arguments(record.kind)) command.arg(std::move(arg));
  command.current_dir = folder;
  command.remove_env("MAKER_MCP_TOKEN");
  return command;
}

boost::asio::awaitable<util::Status> BrowserLogin::run(DetectedCli record,
                                                       process::Generation generation,
                                                       std::shared_ptr<process::ProcessGroups> groups) {
  // The folder object lives in the coroutine frame, so it outlasts the child that uses it as its
  // working directory.
  auto folder = TempFolder::create("Could not prepare browser sign-in");
  if (!folder) co_return util::fail(folder.error());
  auto command = login_command(record, folder->path());
  if (!command) co_return util::fail(command.error());
  const auto ran = co_await process::quiet_registered(std::move(*command), std::move(generation),
                                                      std::move(groups));
  if (!ran) co_return util::fail(ran.error());
  // Cancellation is looked at before the exit result, so a child stopped by a pause is reported as
  // cancelled and not as an incomplete sign-in.
  if (ran->cancelled) co_return util::fail(std::string(kCancelled));
  if (ran->success) co_return util::Status{};
  co_return util::fail(std::string(kIncomplete));
}

util::Result<std::string> terminal_script(const DetectedCli& record) {
  if (!record.path) return util::fail(std::string(kNotInstalled));
  const auto args = sign_in_arguments(record.kind);
  // The same arguments in two forms: for Claude, plain is "auth login --claudeai" for the prompt
  // and quoted is 'auth' 'login' '--claudeai' for the command. The plain form is placed inside a
  // single-quoted printf text, so the fixed arguments must never contain a single quote.
  std::string plain, quoted;
  for (const auto& arg : args) {
    plain += (plain.empty() ? "" : " ") + arg;
    quoted += (quoted.empty() ? "" : " ") + quote(arg);
  }
  const std::string login_shell = shell();
  // The script deletes its own file first; the running shell keeps reading through the descriptor
  // it already has open. End of input at the prompt leaves with status 0 and starts nothing. In
  // the last line "zsh" only fills $0 of the inner shell, so "$@" begins with the program path,
  // and each argument arrives as one word whatever characters it holds.
  return "#!" + login_shell + "\n" +
         "/bin/rm -f -- \"$0\"\n"
         "printf '%s\\n' 'Sign in using the CLI browser flow. The app never reads your credentials.'\n"
         "printf '%s\\n' 'Press Return to run " +
         std::string(detection::executable_name(record.kind)) + " " + plain +
         " (Ctrl-C cancels).'\n"
         "IFS= read -r brightfold_login_confirmation || exit 0\n"
         "exec " + login_shell + " -lc 'exec \"$@\"' zsh " + quote(record.path->string()) + " " +
         quoted + "\n";
}

util::Result<std::string> terminal_account_script(const DetectedCli& record,
                                                  const accounts::Scope& scope) {
  if (record.kind == CliKind::claude) return util::fail("Additional Claude accounts are unavailable");
  if (!record.path) return util::fail(std::string(kNotInstalled));
  auto command = scope.command(*record.path);
  if (!command) return util::fail(command.error());
  // Appended after the arguments the scope has already put in the command, so those come before
  // the subcommand.
  command->arg("login");
  std::string args;
  for (const auto& arg : command->args) args += (args.empty() ? "" : " ") + quote(arg);
  const std::string home = quote(scope.home.string());
  const std::string auth = quote((scope.home / "auth.json").string());
  // The sign-in runs without exec here, because the script has to continue afterwards. A nonzero
  // exit status is passed on at once. After success the home must be a real directory with mode
  // 700 and auth.json a regular file with mode 600. The -L tests are separate because -d and -f
  // follow symbolic links and would accept a link to a suitable target.
  return "#!" + shell() + "\n" +
         "/bin/rm -f -- \"$0\"\n"
         "printf '%s\\n' 'Sign in to this separate Codex account. The app never reads your credentials.'\n"
         "printf '%s\\n' 'Press Return to sign in (Ctrl-C cancels).'\n"
         "IFS= read -r brightfold_login_confirmation || exit 0\n" +
         quote(command->program) + " " + args + "\n" +
         "brightfold_login_status=$?\n"
         "(( brightfold_login_status == 0 )) || exit $brightfold_login_status\n"
         "if [[ ! -d " + home + " || -L " + home + " || ! -f " + auth + " || -L " + auth +
         " ]] || [[ \"$(/usr/bin/stat -c '%a' " + home + " 2>/dev/null)\" != 700 || "
         "\"$(/usr/bin/stat -c '%a' " + auth + " 2>/dev/null)\" != 600 ]]; then\n"
         "  printf '%s\\n' 'Account credentials need private permissions before this account can be used.'\n"
         "  exit 1\n"
         "fi\n";
}

util::Status open_script(const std::string& script) {
  const std::string prepare = "Could not prepare Terminal";
  std::filesystem::path file;
  int fd = -1;
  // At most eight names are tried. O_EXCL makes open fail with EEXIST when the name is taken, even
  // by a symbolic link, and only that error leads to another name; a different error ends the
  // attempt.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    const auto suffix = util::random::alphanumeric(6);
    if (!suffix) return util::fail(prepare);
    file = std::filesystem::temp_directory_path() / ("brightfold-login-" + *suffix + ".command");
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) return util::fail(prepare);
  }
  if (fd < 0) return util::fail(prepare);
  std::size_t written = 0;
  // The mode given to open is reduced by the umask, so fchmod sets it again exactly. The owner's
  // execute bit is needed because the terminal runs the file directly.
  bool ok = ::fchmod(fd, 0700) == 0;
  // write may take only part of the text, so the loop goes on from the bytes already written. An
  // interrupted call is repeated, and a return of 0 counts as failure, which keeps the loop from
  // spinning.
  while (ok && written < script.size()) {
    const auto n = ::write(fd, script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // close stands on the left so that the descriptor is closed even when writing failed; an error
  // from close itself also counts as failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return util::fail(prepare);
  }

  // Started detached: many terminals return only when their window closes.
  posix_spawn_file_actions_t actions;
  // The attributes give the terminal a session of its own, an empty signal mask and default signal
  // actions. Blocked and ignored signals would otherwise be inherited from the app.
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int stream = 0; stream < 3; ++stream)
    ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  std::string program = "x-terminal-emulator", flag = "-e", path = file.string();
  // argv takes pointers to mutable characters, hence the three local strings, which must live
  // until the spawn call returns.
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself. Without a terminal the script would never run
  // and delete itself, so it is removed here.
  if (rc != 0) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return util::fail("Could not open Terminal. Copy the command instead.");
  }
  // Reaped whenever the terminal ends.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

util::Status open_terminal(const DetectedCli& record) {
  auto script = terminal_script(record);
  if (!script) return util::fail(script.error());
  return open_script(*script);
}

boost::asio::awaitable<util::Result<nlohmann::json>> sign_in(
    std::shared_ptr<probe::CliDetector> detector, std::shared_ptr<LoginCli> login,
    std::shared_ptr<RuntimeControl> control, process::Generation generation, CliKind kind,
    util::async::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Taken before any other check, so two setups cannot both get past the checks below. Permit is
  // declared before Session and therefore destroyed after it: the groups are paused and testing is
  // cleared before another setup can begin.
  if (!control->try_take_setup_permit()) co_return util::fail("Agent setup is already running");
  Permit permit{control};
  {
    const auto settings = control->subscribe_settings().borrow();
    // A configured agent blocks the sign-in even when no run is under way.
    if (control->run_in_progress() || settings->cli)
      co_return util::fail("Disconnect the agent in this app before signing in");
  }
  // A copy, because the detection lock is released before the first co_await and the list may be
  // replaced while the sign-in runs.
  std::optional<DetectedCli> record;
  {
    std::lock_guard lock(control->detection_mutex());
    for (const auto& cli : control->detected_programs())
      if (cli.kind == kind && cli.found) {
        record = cli;
        break;
      }
  }
  if (!record) co_return util::fail(std::string(kNotInstalled));
  const auto groups = control->setup_groups();
  // A stale generation is refused here, before the settings or the setup stage have been touched.
  if (!groups->resume_if_current(generation)) co_return util::fail(std::string(kCancelled));

  control->change([](Settings& settings) { settings.testing = true; });
  control->set_setup(kind, SetupStage::signingIn);
  std::optional<Session> session;
  session.emplace(control);
  // Marking the setup paused the agent's process groups; the sign-in's own child may start only
  // while the generation is still current.
  if (!groups->resume_if_current(generation)) {
    control->set_setup(kind, SetupStage::failed);
    co_return util::fail(std::string(kCancelled));
  }

  std::optional<std::variant<util::Status, std::monostate>> ended;
  try {
    // The variant holds index 0 when the sign-in returned and index 1 when the timer ran out. A
    // failed Status is an ordinary return and ends the race too. An exception from one side leaves
    // the other running; multiple_exceptions arrives only when both threw, and the first is passed
    // on.
    ended.emplace(co_await (login->run(*record, generation, groups) || clock.sleep_for(kSignInLimit)));
  } catch (const boost::asio::multiple_exceptions& several) {
    std::rethrow_exception(several.first_exception());
  }
  // Checked before the result is read, so a cancelled sign-in is reported as cancelled even if it
  // also failed or timed out.
  if (process::superseded(generation)) {
    control->set_setup(kind, SetupStage::failed);
    co_return util::fail(std::string(kCancelled));
  }
  if (ended->index() == 1) {
    control->set_setup(kind, SetupStage::failed);
    co_return util::fail("Sign-in timed out. Use Open Terminal, then Check again.");
  }
  if (!std::get<0>(*ended)) {
    control->set_setup(kind, SetupStage::failed);
    co_return util::fail(std::string(kIncomplete));
  }
  // A successful exit does not by itself mark the program as signed in; the record comes from a
  // new detection. If that finds nothing, the old entry stays in the list.
  auto fresh = co_await detector->detect(kind);
  if (fresh && !process::superseded(generation)) {
    // The list is copied under the lock, edited without it and handed over after the lock is
    // released. Entries of the same kind are erased first, so the fresh record replaces them and
    // no duplicate remains.
    std::vector<DetectedCli> list;
    {
      std::lock_guard lock(control->detection_mutex());
      list = control->detected_programs();
    }
    std::erase_if(list, [&](const DetectedCli& cli) { return cli.kind == kind; });
    list.push_back(*fresh);
    control->update_detection_mode(std::move(list), false);
  }
  // Asked again because the detection suspends, and a cancellation may have come in during that
  // time.
  if (process::superseded(generation)) co_return util::fail(std::string(kCancelled));
  control->set_setup(kind, SetupStage::starting);
  // Ended by hand so that the snapshot is taken with the testing mark already cleared.
  session.reset();
  co_return control->snapshot();
}

}  // namespace agent::login
