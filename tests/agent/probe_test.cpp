/*
 * Checks the CLI test end to end against fake programs. It covers the bare tester, whose outcome
 * is empty on success and holds a category and reason on failure, and the surrounding test mode,
 * which also writes detection records, setup stages and settings through a fake control. The fakes
 * take their behaviour from FAKE_AGENT_SCENARIO, so that variable must be set before a run starts.
 * Runs subscribe to a shared generation watch, and a new value cancels the one in flight.
 * Coroutines run on one io_context, either to completion or in short slices when a test has to act
 * midway.
 */
#include "agent/probe/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "agent/support/agent_support.hpp"
#include "agent/support/fake_services.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::detection::AuthStatus;
using agent::detection::CliKind;
using agent::detection::DetectedCli;
using Category = agent::detection::TestErrorCategory;

// Starts from the initial record for the fake program and fills in a version and the signed-in
// status, so a test can go straight to the check without running detection.
DetectedCli signed_in(CliKind kind) {
  auto cli = DetectedCli::initial(kind, agent_test::fake(kind == CliKind::codex ? "codex" : "claude"));
  cli.version = kind == CliKind::codex ? "codex-cli 0.164.0" : "2.1.322";
  cli.set_status(AuthStatus::signedIn);
  return cli;
}

// The fakes are steered through the environment of the whole test process, so what a test sets
// there must be removed again before the next one starts.
class Probe : public testing::Test {
 protected:
  boost::asio::io_context context;
  util_test::TempDir codex_home, log;
  util::async::Watch<std::uint64_t> generation{0};
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();

  void SetUp() override {
    // A catalog with a single model is enough for the Codex check to prepare its own. The
    // temporary stream closes at the end of the statement, so the file is complete before a
    // program starts.
    std::ofstream(codex_home.path() / "models_cache.json") << R"({"models":[{"slug":"m"}]})";
    ::setenv("CODEX_HOME", codex_home.path().c_str(), 1);
    ::setenv("FAKE_AGENT_LOG", log.path().c_str(), 1);
  }
  void TearDown() override {
    // The scenario is cleared here although SetUp does not set it: tests set it themselves, and it
    // would otherwise carry over into the next one.
    for (const char* name : {"CODEX_HOME", "FAKE_AGENT_LOG", "FAKE_AGENT_SCENARIO"}) ::unsetenv(name);
  }
  agent::probe::TestOutcome test(CliKind kind, const char* scenario) {
    ::setenv("FAKE_AGENT_SCENARIO", scenario, 1);
    // Being local is enough for the tester, because run returns only once the coroutine has
    // delivered its outcome.
    agent::probe::CliTester tester;
    return agent_test::run(context, tester.detailed(signed_in(kind), generation.subscribe(),
                                                    std::make_shared<agent::process::ProcessGroups>()));
  }
};

TEST_F(Probe, TesterOutcomesAgainstTheFakes) {
  struct Case {
    CliKind kind;
    const char* scenario;
    std::optional<Category> category;
    // An empty string means the reason is not compared, not that it has to be empty.
    std::string reason;
  };
  // Both Process rows differ in where the reason comes from: "garbage" is reported with a line the
  // program printed, while "early_exit" falls back to a fixed sentence.
  for (const auto& c : std::vector<Case>{
           {CliKind::codex, "ok", std::nullopt, ""},
           {CliKind::claude, "ok", std::nullopt, ""},
           // The first line of its output, a JSON event, reads as one opaque word when cleaned.
           {CliKind::codex, "not_ok", Category::UnexpectedOutput, "[redacted]"},
           {CliKind::codex, "usage_limit", Category::UsageLimit, ""},
           {CliKind::claude, "auth_401", Category::Authentication, ""},
           {CliKind::codex, "garbage", Category::Process, "panic: something broke"},
           {CliKind::claude, "early_exit", Category::Process, "The CLI did not complete the check."},
       }) {
    const auto outcome = test(c.kind, c.scenario);
    ASSERT_EQ(outcome.has_value(), c.category.has_value()) << c.scenario;
    // An empty outcome is a pass and has no category or reason to look at. The assertion above has
    // already confirmed that the row expects it.
    if (!outcome) continue;
    EXPECT_EQ(outcome->category, *c.category) << c.scenario;
    if (!c.reason.empty()) {
      EXPECT_EQ(outcome->reason, c.reason) << c.scenario;
    }
    EXPECT_LE(outcome->reason.size(), 160u);
  }
  // The test prompt, no tool server, as the last argument.
  bool saw_prompt = false;
  // The log folder lives as long as the test, so it holds the calls of all the rows. One call
  // carrying the prompt is enough, but the token must be absent from every call.
  for (const auto& call : agent_test::recorded_calls(log.path())) {
    if (call["argv"].back() == std::string(agent::probe::kPrompt)) saw_prompt = true;
    EXPECT_FALSE(call["env"].contains("MAKER_MCP_TOKEN"));
  }
  EXPECT_TRUE(saw_prompt);
}

// The scenario is "ok", so the failure can only come from the catalog file removed here, not from
// the program.
TEST_F(Probe, ACatalogThatCannotBePreparedIsAConfigurationFailure) {
  std::filesystem::remove(codex_home.path() / "models_cache.json");
  const auto outcome = test(CliKind::codex, "ok");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->category, Category::Configuration);
  EXPECT_EQ(outcome->reason, "Could not prepare the restricted model catalog.");
}

class TestAgentMode : public Probe {
 protected:
  std::shared_ptr<agent::probe::CliTester> tester = std::make_shared<agent::probe::CliTester>();

  void SetUp() override {
    Probe::SetUp();
    // The order matters: Claude is at index 0 and Codex at index 1, and later tests use that index
    // both in detection and in the snapshot's list.
    control->detection = {signed_in(CliKind::claude), signed_in(CliKind::codex)};
    agent::Settings settings;
    settings.enabled = true;
    control->settings.send(settings);
  }
  // An error here means the test was refused. A check that ran and failed still returns a value,
  // and its failure is read from the record. Without a detector there is no second detection.
  util::Result<nlohmann::json> test_mode(CliKind kind, bool automatic,
                                         std::shared_ptr<agent::probe::CliDetector> detector = nullptr) {
    return agent_test::run(context, agent::probe::test_agent_mode(detector, generation.subscribe(),
                                                                  tester, control, kind, automatic));
  }
  // Returns a reference into the control's detection list, so it should be fetched after the run
  // that updates the list. A missing kind throws, which fails the test.
  const DetectedCli& record(CliKind kind) {
    for (const auto& cli : control->detection)
      if (cli.kind == kind) return cli;
    throw std::runtime_error("no record");
  }
};

TEST_F(TestAgentMode, ASuccessfulTestVerifiesTheProgram) {
  ::setenv("FAKE_AGENT_SCENARIO", "ok", 1);
  const auto snapshot = test_mode(CliKind::codex, false);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const auto& codex = record(CliKind::codex);
  EXPECT_EQ(codex.auth_status, AuthStatus::signedIn);
  EXPECT_TRUE(codex.test_verified);
  EXPECT_EQ(codex.message, "Test succeeded \xc2\xb7 usable for this app session");
  EXPECT_EQ(control->stages, (std::vector<agent::SetupStage>{agent::SetupStage::starting,
                                                             agent::SetupStage::asking,
                                                             agent::SetupStage::connected}));
  // One verdict is remembered, and it is positive.
  ASSERT_EQ(control->remembered.size(), 1u);
  EXPECT_TRUE(control->remembered[0].second);
  // A finished test must leave nothing locked: the testing flag is down and the permit is free for
  // the next one.
  EXPECT_FALSE(control->settings.borrow()->testing);
  EXPECT_TRUE(control->permit_free);
  EXPECT_EQ(control->recovered, (std::vector<CliKind>{CliKind::codex}));
  EXPECT_EQ(control->restored, 1);
  EXPECT_EQ((*snapshot)["clis"][1], codex.message);
}

TEST_F(TestAgentMode, AFailedTestIsRecordedOnTheProgram) {
  ::setenv("FAKE_AGENT_SCENARIO", "auth_401", 1);
  ASSERT_TRUE(test_mode(CliKind::claude, false).has_value());
  const auto& claude = record(CliKind::claude);
  // The record started as signed in. An authentication failure moves it to unknown rather than to
  // rejected.
  EXPECT_EQ(claude.auth_status, AuthStatus::unknown);
  EXPECT_EQ(claude.test_error, Category::Authentication);
  EXPECT_EQ(claude.message, "Test failed: Authentication");
  ASSERT_TRUE(claude.test_reason.has_value());
  // The recorded reason has a tighter limit, 140 bytes, than the 160 allowed for the tester's own
  // outcome.
  EXPECT_LE(claude.test_reason->size(), 140u);
  EXPECT_EQ(control->stages.back(), agent::SetupStage::failed);
  EXPECT_EQ(control->auth_failures, (std::vector<CliKind>{CliKind::claude}));
}

// Each condition is broken alone and restored before the next, so a message has one possible
// cause.
TEST_F(TestAgentMode, Refusals) {
  control->permit_free = false;
  EXPECT_EQ(test_mode(CliKind::codex, false).error(), "A CLI test is already running");
  control->permit_free = true;
  control->notice = false;
  EXPECT_EQ(test_mode(CliKind::codex, false).error(), "Accept the agent terms notice before testing");
  control->notice = true;
  control->change([](agent::Settings& s) { s.paused = true; });
  EXPECT_EQ(test_mode(CliKind::codex, true).error(), "Resume after STOP before reconnecting the agent");
  EXPECT_FALSE(control->reconnect_mark);
  control->change([](agent::Settings& s) { s.paused = false; });
  control->in_progress = true;
  EXPECT_EQ(test_mode(CliKind::codex, false).error(), "Wait for the current agent run before testing");
  control->in_progress = false;
  control->detection[1].found = false;
  EXPECT_EQ(test_mode(CliKind::codex, false).error(), "CLI not installed");
  // A fresh record undoes the missing program from the step before, so that the rejected status is
  // what stops the next call.
  control->detection[1] = signed_in(CliKind::codex);
  control->detection[1].set_status(AuthStatus::rejected);
  // These two automatic calls are identical but get different answers, so the first one leaves
  // state behind that the second one meets.
  EXPECT_EQ(test_mode(CliKind::codex, true).error(), "Check CLI setup before testing");
  EXPECT_EQ(test_mode(CliKind::codex, true).error(), "Connect and run Test to check this CLI");
  // None of the refusals above may keep the permit or report a stage.
  EXPECT_TRUE(control->permit_free);
  EXPECT_TRUE(control->stages.empty());
}

TEST_F(TestAgentMode, AHangingProgramTimesOutAfterThreeMinutes) {
  ::setenv("FAKE_AGENT_SCENARIO", "ignore_term", 1);
  util::async::ManualClock clock;
  // Declared before the started coroutine, which writes through a pointer to it: locals are
  // destroyed in reverse order, so the target outlives the writer.
  std::optional<util::Result<nlohmann::json>> result;
  util_test::Started started(
      context, util_test::store(agent::probe::test_agent_mode(nullptr, generation.subscribe(), tester,
                                                              control, CliKind::codex, false, clock),
                                &result));
  // Waiting for the pid file makes sure the timeout hits a program that is really running.
  const auto pid = agent_test::run_until_pid(context, log.path() / "leader.pid");
  ASSERT_TRUE(pid.has_value());
  // The clock is moved by hand: 179 seconds must not end the check, and one more makes 180, the
  // three minutes of the limit. The 20 ms of real time let pending handlers run.
  clock.advance(std::chrono::seconds(179));
  context.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(result.has_value());
  clock.advance(std::chrono::seconds(1));
  // Allows up to 2000 slices of 5 ms, about ten real seconds, for ending a program that ignores
  // the polite signal.
  for (int i = 0; i < 2000 && !result; ++i) context.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(record(CliKind::codex).test_error, Category::Timeout);
  EXPECT_EQ(record(CliKind::codex).test_reason, "The check timed out after three minutes.");
  EXPECT_TRUE(agent_test::ends(*pid));
}

TEST_F(TestAgentMode, ANewSetupGenerationCancelsEvenASuccess) {
  ::setenv("FAKE_AGENT_SCENARIO", "ignore_term", 1);
  std::optional<util::Result<nlohmann::json>> result;
  util_test::Started started(
      context, util_test::store(agent::probe::test_agent_mode(nullptr, generation.subscribe(), tester,
                                                              control, CliKind::codex, false),
                                &result));
  const auto pid = agent_test::run_until_pid(context, log.path() / "leader.pid");
  ASSERT_TRUE(pid.has_value());
  // Moving the generation from 0 to 1 while the program hangs is the only thing that ends this
  // check. The record then says Cancelled, not Timeout.
  generation.send(1);
  for (int i = 0; i < 2000 && !result; ++i) context.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(record(CliKind::codex).test_error, Category::Cancelled);
  EXPECT_EQ(record(CliKind::codex).test_reason, "Check cancelled.");
  EXPECT_TRUE(agent_test::ends(*pid));
}

// A detector that finds the program signed out.
class SignedOutDetector final : public agent::probe::CliDetector {
 public:
  boost::asio::awaitable<std::optional<DetectedCli>> detect(CliKind kind) override {
    auto cli = signed_in(kind);
    // Differs from the version in signed_in, so the test can tell that the record was replaced by
    // this detection.
    cli.version = "codex-cli 0.164.1";
    cli.set_status(AuthStatus::signedOut);
    co_return cli;
  }
};

// The early exit alone is a Process failure. Because the detector then reports the program as
// signed out, the record ends up with Authentication and a request to sign in.
TEST_F(TestAgentMode, AProcessFailureRedetectsAndAsksForSignIn) {
  ::setenv("FAKE_AGENT_SCENARIO", "early_exit", 1);
  ASSERT_TRUE(test_mode(CliKind::codex, false, std::make_shared<SignedOutDetector>()).has_value());
  const auto& codex = record(CliKind::codex);
  EXPECT_EQ(codex.version, "codex-cli 0.164.1");
  EXPECT_EQ(codex.test_error, Category::Authentication);
  EXPECT_EQ(codex.test_reason, "CLI sign-in is required. Check setup and try again.");
  // The third stage is the retry here, where a successful test already reports connected.
  EXPECT_EQ(control->stages[2], agent::SetupStage::retrying);
}

}  // namespace
