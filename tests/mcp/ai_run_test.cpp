// The AI pricing run with the fake agent programs: the real pool and tool server, a stand-in
// certification of this machine's runtime, and the Make lane's stand-ins.
#include "agent/rfq/orchestration/run_ai.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/rfq/orchestration/dispatch.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/profile/command.hpp"
#include "mcp/support/rfq_server.hpp"

namespace {

using namespace std::chrono_literals;
using agent::detection::CliKind;
using agent::rfq::orchestration::Code;
using agent::rfq::orchestration::Error;
using lane_b::make::types::HandlingMode;
using nlohmann::json;
namespace orchestration = agent::rfq::orchestration;

// Also used as the suffix of the parameterised test names, where GoogleTest accepts only letters,
// digits and underscores.
std::string kind_name(CliKind kind) { return kind == CliKind::codex ? "codex" : "claude"; }

// Whether a process is still running (a killed one waiting to be reaped is not).
bool running_process(int pid) {
  // Linux keeps this file only while the process exists, so failing to read a line means the
  // process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state letter follows the parenthesised program name. In "4242 (sh) Z 1" the match is at
  // index 8, so index 10 holds Z, a process that has ended but has not been reaped.
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

// The run's configuration folder as the command line names it: the folder of Codex's model catalog
// or of Claude Code's tool configuration.
std::optional<std::filesystem::path> config_folder(const json& argv) {
  // Starts at 1 because index 0 is the program itself and the body looks back at argv[i - 1].
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto arg = argv[i].get<std::string>();
    // The prefix is 19 characters long, and what follows is a quoted JSON string, so it is parsed
    // before the path is taken: model_catalog_json="/tmp/x/m.json" gives /tmp/x.
    if (arg.starts_with("model_catalog_json="))
      return std::filesystem::path(json::parse(arg.substr(19)).get<std::string>()).parent_path();
    if (argv[i - 1] == "--mcp-config") return std::filesystem::path(arg).parent_path();
  }
  return std::nullopt;
}

// Runs every test once per program kind. A test picks a scenario for the fake program, lets a run
// go through the pool, and then compares the outcome with what the program recorded in its turns
// and what the doubles in priced received.
class AiRun : public ::testing::TestWithParam<CliKind> {
 protected:
  // Declared before the pool that is opened on it, so it is destroyed after that pool.
  mcp_test::Io io;
  mcp_test::FakeAgents agents;
  std::shared_ptr<agent::rfq::Pool> pool;
  mcp_test::Priced priced = mcp_test::priced(true);

  void SetUp() override {
    // Skipping in SetUp also skips the test body, so pool is never used while null.
    if (!mcp_test::local_engine()) GTEST_SKIP() << "no verified Python runtime here";
    pool = mcp_test::open_pool(io);
    ASSERT_TRUE(pool);
  }

  std::expected<json, Error> dispatch() {
    return io.await(orchestration::dispatch(priced.pricing, pool, HandlingMode::automatic, std::nullopt,
                                            agents.program(GetParam())));
  }

  // After every ending: the configuration folder is gone and the server refuses connections.
  void expect_cleaned_up(const json& turn) {
    // What the fake program noted while it ran; argv beside it is the command line it was given.
    const auto& seen = turn["seen"];
    const auto folder = config_folder(turn["argv"]);
    ASSERT_TRUE(folder) << turn.dump();
    EXPECT_TRUE(folder->filename().string().starts_with("rfq-native-config-"));
    EXPECT_FALSE(std::filesystem::exists(*folder));
    // The port can be checked only if the program recorded the server's address.
    if (seen.contains("url")) {
      const auto url = seen["url"].get<std::string>();
      // The port follows the last colon, and stoul stops at the first character that is not a
      // digit, so an address ending in ":40123/mcp" gives 40123.
      const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
      EXPECT_FALSE(mcp_test::Client(port).connected());
    }
  }
};

TEST_P(AiRun, EachEndingOfTheProgramGivesItsOutcome) {
  struct Case {
    std::string scenario;
    std::expected<json, Error> outcome;
    std::size_t submitted;
  };
  // A submitted quote does not decide the outcome alone: rfq_usage_after_submit reaches the sink
  // once and still ends as usage_limit. Both rows with nothing submitted end as
  // quote_transport_unavailable.
  const std::vector<Case> cases = {
      {"rfq_quote", json{{"completed", true}, {"filled", false}}, 1},
      {"rfq_usage_after_submit", std::unexpected(Error(Code::usage_limit)), 1},
      {"rfq_auth_line", json{{"completed", true}, {"filled", false}}, 1},
      {"rfq_no_submit", std::unexpected(Error(Code::quote_transport_unavailable)), 0},
      {"rfq_token_echo", std::unexpected(Error(Code::quote_transport_unavailable)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // New agents and a new priced for each row keep the counts below per scenario: one turn and
    // one start, not a running total. The pool is shared on purpose.
    mcp_test::FakeAgents fresh_agents;
    priced = mcp_test::priced(true);
    fresh_agents.scenario(c.scenario);
    const auto outcome = io.await(orchestration::dispatch(
        priced.pricing, pool, HandlingMode::automatic, std::nullopt, fresh_agents.program(GetParam())));
    EXPECT_EQ(outcome, c.outcome) << (outcome ? outcome->dump() : orchestration::to_text(outcome.error()));
    EXPECT_EQ(priced.sink->submitted.size(), c.submitted);
    EXPECT_EQ(priced.sink->started, 1);
    const auto turns = fresh_agents.turns();
    ASSERT_EQ(turns.size(), 1u);
    expect_cleaned_up(turns[0]);
    // Here the program did call submit_quote, but the tool server refused it, which is why the
    // sink holds nothing.
    if (c.scenario == "rfq_token_echo") {
      EXPECT_EQ(mcp_test::tool_texts(turns[0], "submit_quote"),
                std::vector<std::string>{R"({"code":"capability_denied"})"});
    }
  }
  // Every run, failed or not, must have given its place in the shared pool back.
  EXPECT_EQ(pool->snapshot().active, 0u);
}

TEST_P(AiRun, TwoCalculationsSentAtOnceRunOne) {
  agents.scenario("rfq_two_calculations");
  EXPECT_EQ(dispatch(), std::unexpected(Error(Code::quote_transport_unavailable)));
  const auto turns = agents.turns();
  ASSERT_EQ(turns.size(), 1u);
  const auto texts = mcp_test::tool_texts(turns[0], "calculation");
  ASSERT_EQ(texts.size(), 2u);
  // Either of the two may be the one refused, so the refusals are counted and no position is
  // fixed.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "One calculation is already active for this RFQ"), 1)
      << texts[0] << " / " << texts[1];
}

TEST_P(AiRun, APolicyUpdateReachesTheHandleUnchanged) {
  agents.scenario("rfq_update_policy");
  const auto text = mcp_test::policy_text();
  ::setenv("FAKE_AGENT_POLICY", text.c_str(), 1);
  // The outcome is ignored, since this test is about the update and the tool list.
  dispatch();
  EXPECT_EQ(priced.updates->texts, std::vector<std::string>{text});
  const auto turns = agents.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(mcp_test::tool_texts(turns[0], "update_policy"),
            std::vector<std::string>{R"({"staged":true,"status":"applied","version":1})"});
  // The tool was allowed, last.
  const auto& argv = turns[0]["argv"];
  std::string allowed;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto arg = argv[i].get<std::string>();
    // Codex takes the list as an array inside one argument, Claude Code as a comma-separated value
    // in the argument after the flag.
    if (arg.starts_with("mcp_servers.maker.enabled_tools=") || argv[i - 1] == "--allowedTools") allowed = arg;
  }
  EXPECT_TRUE(allowed.ends_with(GetParam() == CliKind::codex ? R"("submit_quote","update_policy"])"
                                                             : "mcp__maker__submit_quote,mcp__maker__update_policy"))
      << allowed;
}

TEST_P(AiRun, APausedPoolCancelsTheRunAndKillsTheProgram) {
  agents.scenario("hang");
  auto outcome = std::async(std::launch::async, [this] { return dispatch(); });
  // Waits until the program is really running, so the pause has something to kill and does not
  // merely stop a run from starting.
  ASSERT_TRUE(agents.wait_for_turn());
  pool->pause();
  EXPECT_EQ(outcome.get(), std::unexpected(Error(Code::cancelled)));
  const auto turns = agents.turns();
  ASSERT_EQ(turns.size(), 1u);
  expect_cleaned_up(turns[0]);
  EXPECT_EQ(pool->snapshot().active, 0u);
}

TEST_P(AiRun, TheDeadlinePassingExpiresTheRunAndKillsTheProgramsGroup) {
  util::async::ManualClock clock;
  // A second pool on the manual clock lets the test pass a 60-second deadline without waiting for
  // it.
  auto timed_pool = mcp_test::open_pool(io, clock);
  ASSERT_TRUE(timed_pool);
  auto lease = timed_pool->try_start(io.strand(), GetParam(),
                                     agent::rfq::JobSpec{"rfq_1", clock.now() + 60s, 3});
  ASSERT_TRUE(lease);
  // Fetched now because the lease is moved into run_ai below, after which it can no longer be
  // asked.
  const auto processes = lease->context().agent_processes();
  agents.scenario("hang");
  auto outcome = std::async(std::launch::async, [&] {
    return io.await(orchestration::run_ai(std::move(*lease), priced.pricing, agents.program(GetParam())));
  });
  ASSERT_TRUE(agents.wait_for_turn());
  std::optional<pid_t> leader;
  // The process id may show up a little after the turn does, so it is polled for up to 200 times
  // 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !leader; ++i, std::this_thread::sleep_for(10ms)) leader = processes->current_pid();
  ASSERT_TRUE(leader);
  clock.advance(61s);
  EXPECT_EQ(outcome.get(), std::unexpected(Error(Code::expired)));
  // Real time, not the manual clock: the operating system may need a moment to end the process
  // after the run has returned.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (running_process(*leader) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running_process(*leader));
  expect_cleaned_up(agents.turns().at(0));
}

TEST_P(AiRun, WithoutASinkTheProgramGetsTheFirstPromptAndTheRunEndsWithoutTransport) {
  // Cleared before the run starts, because the prompt depends on whether there is a sink.
  priced.pricing->quote_sink = nullptr;
  agents.scenario("rfq_quote");
  auto lease = pool->try_start(io.strand(), GetParam(),
                               agent::rfq::JobSpec{"rfq_1", util::async::Clock::steady().now() + 60s, 3});
  ASSERT_TRUE(lease);
  const auto outcome =
      io.await(orchestration::run_ai(std::move(*lease), priced.pricing, agents.program(GetParam())));
  EXPECT_EQ(outcome, std::unexpected(Error(Code::quote_transport_unavailable)));
  const auto turns = agents.turns();
  ASSERT_EQ(turns.size(), 1u);
  // The prompt is the last argument for both kinds of program.
  const auto prompt = turns[0]["argv"].back().get<std::string>();
  EXPECT_EQ(prompt, agent::rfq::profile::kPromptWithoutSink);
  // Pins the length as well, so an edit to the constant itself fails here; comparing with the
  // constant alone would not notice it.
  EXPECT_EQ(prompt.size(), 579u);
  EXPECT_EQ(mcp_test::tool_texts(turns[0], "submit_quote"),
            std::vector<std::string>{R"({"code":"quote_transport_unavailable"})"});
}

INSTANTIATE_TEST_SUITE_P(Programs, AiRun, ::testing::Values(CliKind::codex, CliKind::claude),
                         [](const auto& info) { return kind_name(info.param); });

// Covers Codex only, whose command line names a model catalog. The failure must come before any
// launch: no turn is recorded and the sink is never started.
TEST(AiRunCodex, WithoutAModelCacheNothingStarts) {
  if (!mcp_test::local_engine()) GTEST_SKIP() << "no verified Python runtime here";
  mcp_test::Io io;
  mcp_test::FakeAgents agents;
  agents.drop_model_cache();
  agents.scenario("rfq_quote");
  auto pool = mcp_test::open_pool(io);
  auto priced = mcp_test::priced();
  const auto outcome = io.await(orchestration::dispatch(priced.pricing, pool, HandlingMode::automatic,
                                                        std::nullopt, agents.program(CliKind::codex)));
  EXPECT_EQ(outcome, std::unexpected(Error(Code::unavailable)));
  EXPECT_TRUE(agents.turns().empty());
  EXPECT_EQ(priced.sink->started, 0);
}

}  // namespace
