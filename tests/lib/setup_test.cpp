// The set-up step past the window's menu, on an empty data folder with no keyring to answer: what
// it registers, the agent control the core holds, the agent workflow as the connection and the
// set-up leave it, and the agent scheduler loop it starts.

#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"
#include "lib/quit.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task_group.hpp"
#include "util/support/temp_dir.hpp"

namespace lib {
namespace {

using namespace std::chrono_literals;

// The scheduler loop's first step: the programs detected (through the login shell, which may take
// a while on a busy machine) handed to the agent control.
bool programs_detected(const agent::AgentControl& agent) {
  for (int i = 0; i < 60; ++i) {
    if (agent.detected().size() == 2) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

boost::asio::awaitable<std::shared_ptr<agent::AgentControl>> agent_held_by(
    std::shared_ptr<core::LockedCore> shared) {
  const auto guard = co_await shared->mutex.lock();
  co_return shared->core->agent_control();
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: the keyring answers at once that it cannot be reached.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
    configuration.sign_in_url = "http://127.0.0.1:9/sign-in";
    configuration.callback_template = "http://127.0.0.1:{port}/callback";
    configuration.exchange_ws_url = "ws://127.0.0.1:9/ws";
    configuration.exchange_http_url = "http://127.0.0.1:9";
    configuration.allow_insecure_localhost = true;
    const auto assembled = assemble(app, dir.path() / "data", configuration, runtime, background, clock);
    ASSERT_TRUE(assembled) << assembled.error();
    agent = app.state().try_get<agent::AgentControl>();
    shared = app.state().try_get<core::LockedCore>();
    ASSERT_TRUE(agent && shared);
  }
  void TearDown() override {
    background.cancel_all();
    if (saved_bus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  util_test::TempDir dir;
  std::optional<std::string> saved_bus;
  config::Config configuration;
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  util::async::TaskGroup background;
  std::shared_ptr<agent::AgentControl> agent;
  std::shared_ptr<core::LockedCore> shared;
};

TEST_F(Setup, TheCoreHoldsTheRegisteredAgentControlAndTheSchedulerLoopRuns) {
  EXPECT_EQ(runtime.block_on(agent_held_by(shared)), agent);
  EXPECT_TRUE(app.state().try_get<QuitState>());
  EXPECT_TRUE(programs_detected(*agent));
  // Every run starts with the agent notice not accepted.
  EXPECT_FALSE(agent->notice_accepted());
}

TEST_F(Setup, WithoutAMandateTheEnabledAgentIsNeverRunAndALiveRunIsRefused) {
  ASSERT_TRUE(programs_detected(*agent));
  agent->set_notice_accepted(true);
  agent->change([](agent::Settings& settings) {
    settings.enabled = true;
    settings.assets = {"BTCUSDT"};
    auto cli = agent::detection::DetectedCli::initial(agent::detection::CliKind::codex, "/x/codex");
    cli.version = "codex-cli 0.164.0";
    cli.set_status(agent::detection::AuthStatus::signedIn);
    settings.cli = cli;
  });
  clock.advance(601s);
  std::this_thread::sleep_for(200ms);
  const nlohmann::json snapshot = agent->snapshot();
  EXPECT_EQ(snapshot.at("runs"), nlohmann::json::array());
  EXPECT_EQ(snapshot.at("lastResult"), nullptr);
  EXPECT_FALSE(snapshot.at("running").get<bool>());
  EXPECT_EQ(snapshot.at("nextRunMinutes"), nullptr);
  EXPECT_EQ(agent->request_run().error(), "Preview and apply a mandate before a live run");
}

TEST_F(Setup, TheWorkflowKeepsItsFilesInTheDataFolderAndReadsTheAccountsAssetSettings) {
  // The connection reads the workflow as its maker risk policy source, so the monitor is there.
  EXPECT_TRUE(agent->snapshot().at("workflow").at("riskMonitorAvailable").get<bool>());

  auto registry = app.state().try_get<asset_settings::Registry>();
  ASSERT_TRUE(registry);
  const auto settings_file = registry->path("acct-1");
  ASSERT_TRUE(settings_file) << settings_file.error();
  std::filesystem::create_directories(settings_file->parent_path());
  std::ofstream(*settings_file) << "not settings";

  const std::lock_guard lock(agent->workflow_mutex());
  agent::workflow::Workflow& workflow = agent->workflow();
  ASSERT_TRUE(workflow.bind(std::string_view("acct-1")));
  EXPECT_TRUE(workflow.asset_settings_error());
  std::filesystem::remove(*settings_file);
  EXPECT_FALSE(workflow.asset_settings_error());
  const agent::workflow::HardLimits limits{{"BTCUSDT"}, {{"BTCUSDT", 3}}, std::nullopt};
  ASSERT_TRUE(workflow.set_limits(limits));
  const auto folder = dir.path() / "data" / "agent-workflows" / "real";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace lib
