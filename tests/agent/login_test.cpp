/*
 * Checks browser sign-in by two routes: a command the app runs itself and a script opened in a
 * terminal. The script tests compare its text and then let a fake terminal run it. The SignIn
 * tests run sign_in with a fake control, which holds the detected programs, settings, setup stages
 * and permit, and with a detector that answers signed in. A successful sign-in runs the login
 * program, detects again and must leave the permit free. Programs and scenarios are picked through
 * environment variables, which have to be put back after use.
 */
#include "agent/login/login.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "agent/probe/probe.hpp"
#include "agent/support/agent_support.hpp"
#include "agent/support/fake_services.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::detection::AuthStatus;
using agent::detection::CliKind;
using agent::detection::DetectedCli;

// The record starts signed out with a certified version, so one that reads signed in later must
// have come from a new detection.
DetectedCli found(CliKind kind) {
  auto cli = DetectedCli::initial(kind, agent_test::fake(kind == CliKind::codex ? "codex" : "claude"));
  cli.version = kind == CliKind::codex ? "codex-cli 0.164.0" : "2.1.322";
  cli.set_status(AuthStatus::signedOut);
  return cli;
}

// A file that can't be opened reads as an empty string, so the checks on its contents fail in the
// normal way.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoginCommand, RunsTheProgramsSignInWithoutTheToolToken) {
  const auto claude = agent::login::login_command(found(CliKind::claude), "/tmp/x");
  ASSERT_TRUE(claude.has_value());
  // The first four arguments come before the CLI's own and are skipped; everything after them must
  // match exactly.
  EXPECT_EQ(std::vector<std::string>(claude->args.begin() + 4, claude->args.end()),
            (std::vector<std::string>{"auth", "login", "--claudeai"}));
  EXPECT_EQ(claude->current_dir, "/tmp/x");
  // The key has to be in the map with nullopt as its value. If it were absent, at() would throw
  // and the test would fail.
  EXPECT_EQ(claude->env.at("MAKER_MCP_TOKEN"), std::nullopt);
  const auto codex = agent::login::login_command(found(CliKind::codex), "/tmp/x");
  EXPECT_EQ(codex->args.back(), "login");
  EXPECT_EQ(agent::login::login_command(DetectedCli::initial(CliKind::codex, std::nullopt), "/tmp").error(),
            "CLI not installed");
}

TEST(TerminalScript, DefaultInstallation) {
  auto cli = found(CliKind::claude);
  // The apostrophe tests the quoting. Nothing can be escaped inside single quotes, so the script
  // has to close the quote, add an escaped apostrophe and open the quote again.
  cli.path = "/opt/it's/claude";
  const auto script = agent::login::terminal_script(cli);
  ASSERT_TRUE(script.has_value());
  // The expected shell is worked out from SHELL, so the test isn't tied to one machine's shell.
  // getenv returns null for an unset variable, which must not reach std::string, hence the
  // nullopt.
  const std::string shell = agent::process::login_shell(::getenv("SHELL") ? std::optional<std::string>(::getenv("SHELL")) : std::nullopt);
  // The order matters: the script deletes its own file before it waits, so the file is gone even
  // if the user cancels. At end of input read fails and the script exits with 0. The last line
  // replaces the shell with a login shell, where zsh only fills $0 and the CLI path with its
  // arguments becomes "$@".
  EXPECT_EQ(*script, "#!" + shell + "\n"
                     "/bin/rm -f -- \"$0\"\n"
                     "printf '%s\\n' 'Sign in using the CLI browser flow. The app never reads your credentials.'\n"
                     "printf '%s\\n' 'Press Return to run claude auth login --claudeai (Ctrl-C cancels).'\n"
                     "IFS= read -r brightfold_login_confirmation || exit 0\n"
                     "exec " + shell + " -lc 'exec \"$@\"' zsh '/opt/it'\\''s/claude' 'auth' 'login' '--claudeai'\n");
}

TEST(TerminalScript, AdditionalAccountInsistsOnPrivatePermissions) {
  util_test::TempDir storage;
  const agent::accounts::Scope scope{std::string(32, 'c'), storage.path() / "codex" / std::string(32, 'c')};
  std::filesystem::create_directories(scope.home);
  // The account folder and the two above it get mode 0700, so that the permissions are private
  // whatever the umask of the test run is.
  for (const auto& folder : {storage.path(), scope.home.parent_path(), scope.home})
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(agent::login::terminal_account_script(found(CliKind::claude), scope).error(),
            "Additional Claude accounts are unavailable");
  const auto script = agent::login::terminal_account_script(found(CliKind::codex), scope);
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_NE(script->find("'cli_auth_credentials_store=\"file\"' 'login'\n"), std::string::npos);
  // The permission checks are part of the script, so they are made when it runs in the terminal:
  // 700 for the account folder and 600 for auth.json.
  EXPECT_NE(script->find("/usr/bin/stat -c '%a' '" + scope.home.string() + "' 2>/dev/null)\" != 700"),
            std::string::npos);
  EXPECT_NE(script->find("/usr/bin/stat -c '%a' '" + (scope.home / "auth.json").string() +
                         "' 2>/dev/null)\" != 600"),
            std::string::npos);
}

// The script opened in the stand-in terminal removes its own file first and, without input, ends.
TEST(OpenScript, OpensADetachedTerminalOnAPrivateSelfDeletingFile) {
  util_test::TempDir log;
  // The old PATH is put back right after the terminal is opened, before the first assertion that
  // could leave the test.
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", (agent_test::fake("terminal").string() + ":" + saved).c_str(), 1);
  ::setenv("FAKE_TERMINAL_LOG", (log.path() / "terminal").c_str(), 1);
  const auto opened = agent::login::open_terminal(found(CliKind::codex));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The terminal is detached, so the test can only watch for its status file, for up to 500 × 10
  // ms = 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(log.path() / "terminal.status"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto args = read_text(log.path() / "terminal.args");
  ASSERT_TRUE(args.starts_with("-e\n")) << args;
  // args holds -e, a newline, the path and a last newline. Skipping 3 characters and dropping the
  // final one leaves size - 4: with the path /a the text has 6 characters, and 2 of them are
  // taken.
  const std::filesystem::path file = args.substr(3, args.size() - 4);
  EXPECT_TRUE(file.filename().string().starts_with("brightfold-login-"));
  EXPECT_EQ(file.extension(), ".command");
  EXPECT_FALSE(std::filesystem::exists(file));
  // With no input the script's read fails, and its exit 0 is the status logged here.
  EXPECT_EQ(read_text(log.path() / "terminal.status"), "0\n");
  EXPECT_NE(read_text(log.path() / "terminal.out").find("Press Return to run codex login"), std::string::npos);
}

// Answers signed in for either program without running it. auth_method is set first because
// set_status builds its message from it.
class FoundDetector final : public agent::probe::CliDetector {
 public:
  boost::asio::awaitable<std::optional<DetectedCli>> detect(CliKind kind) override {
    auto cli = found(kind);
    cli.auth_method = agent::detection::AuthMethod::subscription;
    cli.set_status(AuthStatus::signedIn);
    co_return cli;
  }
};

class SignIn : public testing::Test {
 protected:
  boost::asio::io_context context;
  util::async::Watch<std::uint64_t> generation{0};
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();
  std::shared_ptr<agent::login::BrowserLogin> login = std::make_shared<agent::login::BrowserLogin>();
  std::shared_ptr<FoundDetector> detector = std::make_shared<FoundDetector>();

  void SetUp() override {
    // codex comes last, so detection.back() in the tests is the codex record.
    control->detection = {found(CliKind::claude), found(CliKind::codex)};
    agent::Settings settings;
    settings.enabled = true;
    control->settings.send(settings);
  }
  // TearDown also runs after a failed ASSERT, so a scenario can't leak into the next test.
  void TearDown() override { ::unsetenv("FAKE_AGENT_SCENARIO"); }
};

TEST_F(SignIn, ABrowserSignInDetectsTheProgramAgain) {
  ::setenv("FAKE_AGENT_SCENARIO", "ok", 1);
  const auto snapshot = agent_test::run(
      context, agent::login::sign_in(detector, login, control, generation.subscribe(), CliKind::codex));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // The record began as signedOut, so this shows that the detector's answer has replaced it.
  EXPECT_EQ(control->detection.back().auth_status, AuthStatus::signedIn);
  EXPECT_EQ(control->stages, (std::vector<agent::SetupStage>{agent::SetupStage::signingIn,
                                                             agent::SetupStage::starting}));
  // Success must leave nothing held: with the permit still taken, the next setup would be refused
  // as already running.
  EXPECT_FALSE(control->settings.borrow()->testing);
  EXPECT_TRUE(control->permit_free);
}

TEST_F(SignIn, FailuresAndRefusals) {
  ::setenv("FAKE_AGENT_SCENARIO", "login_fail", 1);
  EXPECT_EQ(agent_test::run(context, agent::login::sign_in(detector, login, control,
                                                           generation.subscribe(), CliKind::claude))
                .error(),
            "Browser sign-in did not complete. Use Open Terminal, then Check again.");
  EXPECT_EQ(control->stages.back(), agent::SetupStage::failed);
  // A permit that is already taken means another setup is in progress, and sign_in refuses at once
  // instead of waiting.
  control->permit_free = false;
  EXPECT_EQ(agent_test::run(context, agent::login::sign_in(detector, login, control,
                                                           generation.subscribe(), CliKind::claude))
                .error(),
            "Agent setup is already running");
  control->permit_free = true;
  // A connected CLI blocks sign-in for the other program too: codex is connected here and claude
  // asks.
  control->change([](agent::Settings& s) { s.cli = found(CliKind::codex); });
  EXPECT_EQ(agent_test::run(context, agent::login::sign_in(detector, login, control,
                                                           generation.subscribe(), CliKind::claude))
                .error(),
            "Disconnect the agent in this app before signing in");
  EXPECT_TRUE(control->permit_free);
}

TEST_F(SignIn, AHangingSignInTimesOutAfterFiveMinutesAndIsKilled) {
  util_test::TempDir log;
  ::setenv("FAKE_AGENT_SCENARIO", "hang", 1);
  util::async::ManualClock clock;
  std::optional<util::Result<nlohmann::json>> result;
  util_test::Started started(
      context, util_test::store(agent::login::sign_in(detector, login, control, generation.subscribe(),
                                                      CliKind::codex, clock),
                                &result));
  // Waits in real time, up to 2000 × 5 ms = 10 seconds, until the login process exists. The clock
  // must not move before that, or there might be no process to kill.
  for (int i = 0; i < 2000 && !control->groups->current_pid(); ++i)
    context.run_for(std::chrono::milliseconds(5));
  // The pid is copied now because the last check needs it after the sign-in has ended.
  const auto pid = control->groups->current_pid();
  ASSERT_TRUE(pid.has_value());
  // One step covers the whole limit of 300 seconds. The loop after it gives the context real time
  // to act on the timeout and end the process.
  clock.advance(std::chrono::seconds(300));
  for (int i = 0; i < 2000 && !result; ++i) context.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), "Sign-in timed out. Use Open Terminal, then Check again.");
  EXPECT_TRUE(agent_test::ends(*pid));
}

}  // namespace
