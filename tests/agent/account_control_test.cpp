// The agent control's additional accounts against the fake Codex: sign-in detection, refresh and
// the account test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/detection/detect.hpp"
#include "agent/support/agent_support.hpp"
#include "util/async/clock.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace agent {
namespace {

using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;
using namespace std::chrono_literals;

// The stream is a temporary, so the text is flushed and the file closed before its mode is set. A
// missing parent directory makes the stream fail silently; the permissions call then throws.
void write(const std::filesystem::path& path, std::string_view text, unsigned mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

// Fills in a detection by hand, without running the program. The version decides whether
// additional accounts work: the default is accepted, while "codex-cli 0.164.1" is refused in the
// unaudited test below.
DetectedCli installed_codex(std::string version = "codex-cli 0.164.0") {
  DetectedCli cli = DetectedCli::initial(CliKind::codex, agent_test::fake("codex"));
  cli.found = true;
  cli.version = std::move(version);
  cli.auth_method = detection::AuthMethod::subscription;
  cli.set_status(AuthStatus::signedIn);
  return cli;
}

// Runs a task to its end (real time, at most 30 s).
void run_task(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
  // An io_context that ran out of work stays stopped, and run_for would return at once. Restarting
  // it lets one test run several tasks in turn.
  context.restart();
  util_test::Started started(context, std::move(task));
  for (int i = 0; i < 3000 && !started.outcome().done; ++i) context.run_for(10ms);
  // A failed ASSERT returns from this helper alone; the calling test carries on with its next
  // line.
  ASSERT_TRUE(started.outcome().done);
}

// Sets up one Codex account named "work" in a temporary directory, with a control that already has
// a detected Codex. Tests change files in the account's home or the fake's environment variables,
// run a refresh or an account test, then read the outcome through view().
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_AGENT_LOG", log.path().string().c_str(), 1);
    auto registry = accounts::Registry::load(data.path() / "agent-accounts");
    id = registry.add(CliKind::codex, "work", installed_codex()).value().id;
    // Has to match the directory the registry uses for the account, since tests place credentials
    // here; the first test compares it with the scope's home.
    home = data.path() / "agent-accounts" / "codex" / id;
    control->set_accounts(std::move(registry));
    control->set_configuration(configuration::Store::load(data.path() / "agent-configuration.json"));
    control->detected_programs().push_back(installed_codex());
  }
  // The environment belongs to the whole process, so a variable left set would change later tests.
  // Clearing here also covers tests that an ASSERT ends early.
  void TearDown() override {
    for (const char* name : {"FAKE_AGENT_LOG", "FAKE_AGENT_SCENARIO", "FAKE_AGENT_STATUS", "FAKE_AGENT_QUERY"})
      ::unsetenv(name);
  }
  // Returns a copy taken now, so call it again after each refresh or test. ASSERT cannot be used
  // in a function returning a value, hence ADD_FAILURE and an empty view.
  accounts::View view() {
    for (auto& item : control->account_views()) {
      if (item.id == id) return item;
    }
    ADD_FAILURE() << "no view";
    return {};
  }
  void signed_in_home() {
    write(home / "auth.json", "{}");
    write(home / "models_cache.json", R"({"models":[{"slug":"gpt-6.2-sol"}]})");
  }
  // Starts the account test and calls `during` while it is in flight; `during` must run the
  // context itself. An empty optional means no result after about 30 s of real time, whatever
  // `clock` says.
  std::optional<util::Result<nlohmann::json>> test_on(util::async::Clock& clock,
                                                      std::function<void()> during = nullptr) {
    std::optional<util::Result<nlohmann::json>> result;
    context.restart();
    util_test::Started started(
        context, util_test::store(account_control::test_account(control, id,
                                                                control->subscribe_setup_generation(), clock),
                                  &result));
    if (during) during();
    for (int i = 0; i < 3000 && !result; ++i) context.run_for(10ms);
    return result;
  }

  // Declared first and so destroyed last: the fixture drops its reference to the control before
  // the directories and the context go.
  boost::asio::io_context context;
  util_test::TempDir data, log;
  std::shared_ptr<AgentControl> control =
      AgentControl::create();
  std::string id;
  std::filesystem::path home;
};

TEST_F(Accounts, WithoutCredentialTheAccountIsSignedOutAndStillHasAScope) {
  run_task(context, control->refresh_account_detection());
  const auto shown = view();
  EXPECT_EQ(shown.message, "Open this account's terminal to sign in, then run Test.");
  EXPECT_EQ(shown.auth_status, AuthStatus::signedOut);
  EXPECT_FALSE(shown.ready);
  const auto found = control->account_cli(id);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->second.home, home);
  EXPECT_EQ(found->first.auth_status, AuthStatus::signedOut);
}

TEST_F(Accounts, RefreshAsksTheProgramThroughTheAccountCommand) {
  write(home / "auth.json", "{}");
  run_task(context, control->refresh_account_detection());
  EXPECT_EQ(view().auth_status, AuthStatus::unknown);  // signed in, but never tested
  const auto calls = agent_test::recorded_calls(log.path());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["env"]["CODEX_HOME"], home.string());
  // Compares the whole argument list, program path included, so an added or reordered argument
  // fails here.
  EXPECT_EQ(calls.back()["argv"], nlohmann::json({agent_test::fake("codex").string(), "-c",
                                                  "cli_auth_credentials_store=\"file\"", "login",
                                                  "status"}));
}

// The account command runs the script as written under zsh too.
TEST_F(Accounts, UnderZshTheAccountCommandScrubsTheEnvironment) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is installed by scripts/setup";
  const char* shell = std::getenv("SHELL");
  // Copied because a later setenv may invalidate the pointer from getenv. Below, `shell` is tested
  // just for null, which tells an unset variable from an empty one.
  const std::string saved = shell ? shell : "";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  write(home / "auth.json", "{}");
  run_task(context, control->refresh_account_detection());
  ::unsetenv("OPENAI_API_KEY");
  if (shell) {
    ::setenv("SHELL", saved.c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
  const auto calls = agent_test::recorded_calls(log.path());
  ASSERT_FALSE(calls.empty());
  // The key was in this process's environment while the command ran, so its absence shows that the
  // command removed it.
  EXPECT_FALSE(calls.back()["env"].contains("OPENAI_API_KEY"));
  EXPECT_EQ(calls.back()["env"]["CODEX_HOME"], home.string());
}

TEST_F(Accounts, AnUnauditedCodexMakesEveryAccountUnavailable) {
  signed_in_home();
  // The account must first be ready with a health check time; otherwise the checks below could not
  // show that the refresh withdraws both.
  ASSERT_TRUE(agent_test::run(context, account_control::test_account(
                                           control, id, control->subscribe_setup_generation()))
                  .has_value());
  ASSERT_TRUE(view().ready);
  control->detected_programs() = {installed_codex("codex-cli 0.164.1")};
  run_task(context, control->refresh_account_detection());
  const auto shown = view();
  EXPECT_EQ(shown.message, "This account is unavailable: its directory or CLI isolation is not verified");
  EXPECT_EQ(shown.auth_status, AuthStatus::unknown);
  EXPECT_FALSE(shown.last_health_check_at.has_value());
  EXPECT_EQ(control->account_cli(id).error(),
            "Additional accounts require the audited Codex CLI 0.164.0. The default CLI login is "
            "unchanged.");
}

// The second refresh has no Codex to ask, so the signed-out status seen at the end is the one the
// first refresh found.
TEST_F(Accounts, WithoutADetectionOfTheKindTheAccountKeepsItsLast) {
  run_task(context, control->refresh_account_detection());
  control->detected_programs().clear();
  run_task(context, control->refresh_account_detection());
  EXPECT_EQ(view().auth_status, AuthStatus::signedOut);
}

TEST_F(Accounts, AHangingStatusQueryEndsAfterTenSeconds) {
  write(home / "auth.json", "{}");
  ::setenv("FAKE_AGENT_QUERY", "hang", 1);
  // Moves on by advance() alone, so the ten seconds pass without waiting. Clock and result are
  // declared before the task, which uses both, so they outlive it.
  util::async::ManualClock clock;
  std::optional<DetectedCli> result;
  util_test::Started started(
      context, util_test::store(detection::detect_account(installed_codex(),
                                                          accounts::Scope{id, home}, clock),
                                &result));
  // Half a second of real time lets the query start and its time limit begin; advancing sooner
  // could count seconds before the limit is set.
  for (int i = 0; i < 50; ++i) context.run_for(10ms);
  clock.advance(9s);
  context.run_for(20ms);
  EXPECT_FALSE(result.has_value());
  // 9 s + 1 s reaches the limit of 10 s. The status is then unknown rather than signed out, as a
  // query without an answer proves neither.
  clock.advance(1s);
  for (int i = 0; i < 500 && !result; ++i) context.run_for(10ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->auth_status, AuthStatus::unknown);
}

TEST_F(Accounts, ASuccessfulTestMakesTheAccountReady) {
  signed_in_home();
  // Taken in milliseconds since the epoch, the unit of last_health_check_at, so a time left from
  // before this test would fail the comparison.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto result = agent_test::run(
      context, account_control::test_account(control, id, control->subscribe_setup_generation()));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto shown = view();
  EXPECT_TRUE(shown.ready);
  EXPECT_EQ(shown.auth_status, AuthStatus::signedIn);
  EXPECT_EQ(shown.message, "Account test succeeded");
  ASSERT_TRUE(shown.last_health_check_at.has_value());
  EXPECT_GE(*shown.last_health_check_at, static_cast<std::uint64_t>(before));
  EXPECT_FALSE(control->current_settings().testing);
  EXPECT_TRUE(control->setup_groups()->paused());
}

// The call itself succeeds although the account is not ready: this outcome is reported in the
// view's message, whereas an error means the test was refused, as in the last test.
TEST_F(Accounts, ReadinessPassedButSignedOut) {
  signed_in_home();
  ::setenv("FAKE_AGENT_STATUS", "Not logged in", 1);
  const auto result = agent_test::run(
      context, account_control::test_account(control, id, control->subscribe_setup_generation()));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(view().message, "Account sign-in could not be confirmed. Check sign-in, then Test again.");
  EXPECT_FALSE(view().ready);
}

TEST_F(Accounts, ANewSetupGenerationDuringTheSignInCheckCancels) {
  signed_in_home();
  ::setenv("FAKE_AGENT_QUERY", "hang", 1);  // the sign-in check hangs; the readiness turn does not
  util::async::ManualClock clock;
  const auto result = test_on(clock, [&] {
    // The second recorded call is the sign-in check, after the readiness turn. The further 300 ms
    // let it settle into its wait before the cancel. The clock never advances, so a timeout cannot
    // end the test instead.
    for (int i = 0; i < 3000 && agent_test::recorded_calls(log.path()).size() < 2; ++i)
      context.run_for(10ms);
    for (int i = 0; i < 30; ++i) context.run_for(10ms);
    control->cancel_setup();
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_EQ(view().message, "Account test was cancelled. Check sign-in, then Test again.");
}

TEST_F(Accounts, TheTestEndsAfterThreeMinutes) {
  signed_in_home();
  ::setenv("FAKE_AGENT_SCENARIO", "hang", 1);
  util::async::ManualClock clock;
  const auto result = test_on(clock, [&] {
    // Waits for the fake to be started, so that the test is under way before the clock moves. At
    // 179 s it must still be running; one more second makes the 180 s limit.
    for (int i = 0; i < 3000 && agent_test::recorded_calls(log.path()).empty(); ++i)
      context.run_for(10ms);
    clock.advance(179s);
    context.run_for(20ms);
    EXPECT_TRUE(control->current_settings().testing);
    clock.advance(1s);
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_EQ(view().message, "Account test timed out");
  EXPECT_FALSE(control->current_settings().testing);
}

TEST_F(Accounts, OneSetupOperationAtATime) {
  // Holding the permit stands in for another setup operation, so the account test is refused at
  // once. After it is given back, the unknown id "default" yields its own error, not the one about
  // a running setup.
  ASSERT_TRUE(control->try_take_setup_permit());
  const auto refused = agent_test::run(
      context, account_control::test_account(control, id, control->subscribe_setup_generation()));
  EXPECT_EQ(refused.error(), "Agent setup is already running");
  control->give_setup_permit();
  EXPECT_EQ(agent_test::run(context, account_control::test_account(
                                         control, "default", control->subscribe_setup_generation()))
                .error(),
            "Account unavailable");
}

}  // namespace
}  // namespace agent
