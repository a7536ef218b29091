/*
 * Drives the agent control through its public calls and checks the settings, status, workflow and
 * JSON snapshot that result. Most tests call ready() first, which saves a configuration, adds a
 * tested program and a catalog, and restores the agent from them; requests then reserve the single
 * interactive slot and queue an intent. Settings changes move a generation number, and a run
 * reserved under an older generation may not start. Status and workflow are reached under their
 * own mutexes. The last tests start a fake CLI process and turn an io_context by hand, so
 * asynchronous work there advances only while the test runs it.
 */
#include "agent/agent_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/process/runner.hpp"
#include "agent/rfq/pool.hpp"
#include "agent/runner/cli_runner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "agent/support/agent_support.hpp"
#include "agent/support/fake_services.hpp"
#include "asset_settings/registry.hpp"
#include "support/agent_workflow.hpp"
#include "util/async/clock.hpp"
#include "util/json/json.hpp"
#include "util/support/coroutines.hpp"
#include "util/support/temp_dir.hpp"
#include <fstream>

namespace agent {
namespace {

using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;
using namespace std::chrono_literals;

// With verified set to false the record is still signed in and differs only in lacking a passed
// test, which is how the detection tests below use it.
DetectedCli program(CliKind kind, bool verified = true) {
  DetectedCli cli = DetectedCli::initial(
      kind, std::filesystem::path(kind == CliKind::codex ? "/usr/bin/codex" : "/usr/bin/claude"));
  cli.found = true;
  cli.version = kind == CliKind::codex ? "codex-cli 0.164.0" : "2.1.322 (Claude Code)";
  cli.auth_method = detection::AuthMethod::subscription;
  cli.set_status(AuthStatus::signedIn);
  cli.test_verified = verified;
  return cli;
}

configuration::Configuration codex_configured() {
  return {{configuration::Selection::cli_default(CliKind::codex)}, CliKind::codex};
}

class Control : public ::testing::Test {
 protected:
  // An enabled control whose notice is accepted, with a configured, tested Codex and listed assets.
  void ready() {
    // A failed ASSERT returns from this helper only, and the calling test carries on, so later
    // failures in a test may stem from here.
    ASSERT_TRUE(control->save_configuration(codex_configured()).has_value());
    control->detected_programs().push_back(program(CliKind::codex));
    control->update_catalog(std::vector<std::string>{"BTCUSDT", "ETHUSDT"});
    control->set_enabled(true);
    // Comes last because the program and assets asserted below are drawn from the configuration,
    // detection and catalog set above.
    control->restore_configured_agent();
    ASSERT_TRUE(control->current_settings().cli.has_value());
    ASSERT_EQ(control->current_settings().assets.size(), 2u);
  }
  bool interactive() {
    const std::lock_guard lock(control->status_mutex());
    return control->status().interactive;
  }
  // Stands in for the end of a run: most tests have no scheduler, so nothing else would free the
  // slot.
  void end_interactive() {
    const std::lock_guard lock(control->status_mutex());
    control->status().interactive = false;
  }

  // The control's workflow, read or changed under its lock.
  template <typename F>
  decltype(auto) with_flow(F&& body) {
    // The lock lasts until the body has returned. Bodies should hand back values, since a
    // reference into the workflow would be used after the lock is released.
    const std::lock_guard lock(control->workflow_mutex());
    return body(control->workflow());
  }
  void withdraw(std::vector<std::string> symbols) {
    ASSERT_TRUE(with_flow([&](workflow::Workflow& flow) { return flow.withdraw_assets(symbols); }));
  }

  // Declared before the control that is created with it, so it is destroyed after the control.
  // Time stands still unless a test moves it.
  util::async::ManualClock clock;
  std::shared_ptr<AgentControl> control = AgentControl::create(nullptr, clock);
};

TEST(AgentControlSnapshot, AFreshControlWithItsWorkflow) {
  auto control = AgentControl::create();
  const std::string text = control->snapshot_text();
  // The workflow and pool parts are taken from the control itself and spliced into the expected
  // text, so this test pins the surrounding keys and just the first fields of the workflow.
  const std::string flow = control->workflow().snapshot_text();
  EXPECT_TRUE(flow.starts_with(R"({"assetReviewCount":0,"withdrawnByYou":[],"withdrawalRevision":0,)"))
      << flow;
  const std::string pool = util::json::to_text(control->pool()->snapshot());
  const std::string default_views =
      R"([{"id":"default","kind":"claude","label":"Default account","isDefault":true,"email":null,)"
      R"("cliPath":null,"version":"","authStatus":"unknown","ready":false,"lastHealthCheckAt":null,)"
      R"("message":"Check this account's local CLI sign-in status"},{"id":"default","kind":"codex",)"
      R"("label":"Default account","isDefault":true,"email":null,"cliPath":null,"version":"",)"
      R"("authStatus":"unknown","ready":false,"lastHealthCheckAt":null,"message":"Check this )"
      R"(account's local CLI sign-in status"}])";
  // Compared as text and not as parsed JSON, so the order of the keys is fixed as well as their
  // values. A new snapshot key needs a change both here and in the count below.
  EXPECT_EQ(text,
            R"({"configuredAgent":null,"reconnectAgent":null,"configuration":{"agents":[],)"
            R"("defaultAgent":null},"agentAccounts":)" + default_views +
                R"(,"accountCapabilities":[{"kind":"claude","canAdd":false,"reason":"Additional )"
                R"(Claude accounts are unavailable: credential isolation for this installed CLI has )"
                R"(not been verified.","maxAccounts":5},{"kind":"codex","canAdd":false,"reason":)"
                R"("Additional accounts require the audited Codex CLI 0.164.0. The default CLI login )"
                R"(is unchanged.","maxAccounts":5}],"accountError":null,"agentOptions":[{"kind":)"
                R"("claude","models":["default","sonnet","opus","haiku"],"efforts":["default","low",)"
                R"("medium","high","max"]},{"kind":"codex","models":["default","gpt-6.2-sol",)"
                R"("gpt-6.2-astra","gpt-6.1-sol"],"efforts":["default","low","medium","high",)"
                R"("xhigh"]}],"configurationError":null,"rfqPool":)" + pool +
                R"(,"workflow":)" + flow + R"(,"runs":[],"clis":[],"cliCertification":[],"setup":null,)"
                R"("selected":null,"running":false,"testing":false,"paused":false,)"
                R"("needsAttention":null,"backingOff":false,"nextRunMinutes":null,"lastResult":null,)"
                R"("debugOutput":""})");
  EXPECT_EQ(control->snapshot().size(), 23u);
}

TEST(AgentControlSnapshot, AFreshControlRefusesRuns) {
  auto control = AgentControl::create();
  EXPECT_EQ(control->request_turn("hello", false).error(), "Agent is paused or not ready");
  // A live run reports the lacking mandate first, although this control isn't ready either, as the
  // chat refusal above shows.
  EXPECT_EQ(control->request_run().error(), "Preview and apply a mandate before a live run");
  EXPECT_EQ(control->current_settings().generation, 0u);
}

TEST_F(Control, AFailedConfigurationWriteIsShownAndKeepsTheChange) {
  util_test::TempDir dir;
  // The store is loaded while "blocked" doesn't exist; the regular file put there afterwards makes
  // it impossible to create the folder on saving. In the reverse order the load itself would meet
  // the obstacle.
  control->set_configuration(configuration::Store::load(dir.path() / "blocked" / "agent-configuration.json"));
  std::ofstream(dir.path() / "blocked") << "a file where the folder should be";
  // The failed write isn't reported to the caller. It shows up in the snapshot, while the verified
  // entry stays in memory.
  control->remember_account("default", program(CliKind::codex), true);
  EXPECT_EQ(control->snapshot().at("configurationError"), "Could not save agent configuration");
  EXPECT_EQ(control->with_configuration([](configuration::Store& s) { return s.saved().verified.size(); }),
            1u);
}

TEST_F(Control, EnablingTwiceMakesOneGeneration) {
  control->set_enabled(true);
  control->set_enabled(true);
  // Setting the value it already has changes nothing, so only the first call moves the generation
  // from 0 to 1.
  EXPECT_EQ(control->current_settings().generation, 1u);
}

TEST_F(Control, ScriptedSignInFailureNeedsAttentionAndPausesRuns) {
  ready();
  control->authentication_failed(CliKind::codex);
  // A repeated failure of the same kind must not add a second entry, or one recovery would leave
  // the kind marked as failed.
  control->authentication_failed(CliKind::codex);
  EXPECT_EQ(control->current_settings().failed_kinds, std::vector<CliKind>{CliKind::codex});
  EXPECT_EQ(control->snapshot().at("needsAttention"),
            "Codex couldn't authenticate in scripted mode; set an API key or re-run codex login");
  EXPECT_TRUE(control->run_groups()->paused());
  control->authentication_recovered(CliKind::codex);
  EXPECT_TRUE(control->snapshot().at("needsAttention").is_null());
  EXPECT_FALSE(control->run_groups()->paused());
  // Recovering a kind that isn't marked as failed is no change, so it must not move the generation
  // and thereby turn away reserved runs.
  const auto generation = control->current_settings().generation;
  control->authentication_recovered(CliKind::codex);
  EXPECT_EQ(control->current_settings().generation, generation);
}

TEST_F(Control, AnAdditionalAccountWithoutProgramNeedsAttention) {
  // The selection names an additional account while the settings hold no program, which is the
  // state that calls for a check of its sign-in.
  control->change([](Settings& s) {
    configuration::Selection selection = configuration::Selection::cli_default(CliKind::codex);
    selection.account_id = std::string(32, 'a');
    s.selection = selection;
  });
  EXPECT_EQ(control->snapshot().at("needsAttention"), "Check this account's sign-in and run Test.");
}

TEST_F(Control, SelectTable) {
  control->detected_programs().push_back(program(CliKind::codex));
  // Codex is detected and ready, so only the symbol can be at fault: lowercase letters, a dash,
  // and 33 characters.
  for (const std::string& asset : {std::string("btcusdt"), std::string("BTC-USD"), std::string(33, 'A')}) {
    EXPECT_EQ(control->select(CliKind::codex, {asset}).error(), "Unknown quote asset") << asset;
  }
  EXPECT_EQ(control->select(CliKind::claude, {"BTCUSDT"}).error(),
            "CLI is not ready; check authentication or run a test");
  // The four refusals above left the settings untouched.
  EXPECT_EQ(control->current_settings().generation, 0u);
  ASSERT_TRUE(control->select(CliKind::codex, {"BTCUSDT"}).has_value());
  EXPECT_TRUE(control->current_settings().cli.has_value());
  // No kind means that the program is dropped, but the assets are still replaced.
  ASSERT_TRUE(control->select(std::nullopt, {"ETHUSDT"}).has_value());
  EXPECT_FALSE(control->current_settings().cli.has_value());
  EXPECT_EQ(control->current_settings().assets, std::vector<std::string>{"ETHUSDT"});
}

TEST_F(Control, HistoryKeepsTheNewestHundred) {
  // Versions count from 1, so "row 100" carries version 101. The 101st record pushes out "row 0",
  // and the newest comes first.
  for (int i = 0; i < 101; ++i) control->record("BTCUSDT", "row " + std::to_string(i));
  const auto rows = control->history();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().reason, "row 100");
  EXPECT_EQ(rows.front().version, 101u);
  EXPECT_EQ(rows[1].version, 100u);
}

TEST_F(Control, NextRunMinutesRoundUp) {
  // The lock has its own block so that it is released before snapshot(), which has to read the
  // same status.
  const auto at = [&](util::async::Clock::duration ahead) {
    {
      const std::lock_guard lock(control->status_mutex());
      control->status().next_run = clock.now() + ahead;
    }
    return control->snapshot().at("nextRunMinutes");
  };
  // Part of a minute counts as a whole one: 59.9 s gives 1 and 61 s gives 2, while exactly 120 s
  // stays at 2. A time already past gives 0 and not a negative number.
  EXPECT_EQ(at(59900ms), 1);
  EXPECT_EQ(at(120s), 2);
  EXPECT_EQ(at(61s), 2);
  EXPECT_EQ(at(-5s), 0);
}

TEST_F(Control, Reservations) {
  ready();
  control->update_catalog(std::vector<std::string>{});
  ASSERT_TRUE(control->current_settings().assets.empty());
  // A chat needs no assets; a preview does.
  EXPECT_EQ(control->request_turn("plan something", true).error(), "Agent is paused or not ready");
  // A refused request must not keep the slot, or no later chat could start.
  EXPECT_FALSE(interactive());
  ASSERT_TRUE(control->request_turn("hello", false).has_value());
  EXPECT_TRUE(interactive());
  EXPECT_EQ(control->request_turn("again", false).error(), "An agent run is already active");
  end_interactive();
  // The workflow's refusal leaves the slot free and queues nothing.
  const auto queue = control->subscribe_queue();
  // Copies the queued value, so the comparison after the refused request is against the old state
  // and not against the live queue.
  const auto queued = *queue.borrow();
  // One character over the limit of 1000.
  EXPECT_EQ(control->request_turn(std::string(1001, 'x'), false).error(),
            "Use 1–1000 characters without terminal controls");
  EXPECT_FALSE(interactive());
  EXPECT_EQ(*queue.borrow(), queued);
  ASSERT_TRUE(queued.has_value());
  // Still the intent of "hello", the first chat turn.
  EXPECT_EQ(queued->intent, (RunIntent{Intent::chat, 1}));
}

TEST_F(Control, StartRunAfterAChangeIsRefused) {
  ready();
  // The reservation returns the generation it was made under, and start_run() accepts only that
  // number while it is still current.
  const auto generation = control->reserve_run_for(false, RunIntent{Intent::chat, 0});
  ASSERT_TRUE(generation.has_value());
  auto scope = control->start_run(*generation);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(control->start_take_run(*generation).error(), "Wait for the active chat or agent run.");
  // Even a change with an empty body moves the generation, so the reservation is out of date from
  // here on.
  control->change([](Settings&) {});
  EXPECT_EQ(control->start_run(*generation).error(), "Agent run is no longer active");
  // A settings change alone doesn't stop a run that has already started; invalidating does.
  EXPECT_TRUE(scope->is_active());
  control->invalidate_strategy_run();
  EXPECT_FALSE(scope->is_active());
}

// Counts the calls, so a test can tell one latch from two.
struct Lane final : MakerLifecycle {
  int latched = 0;
  void latch() override { ++latched; }
};

TEST_F(Control, PauseTwice) {
  auto lane = std::make_shared<Lane>();
  control->lifecycle().set(lane);
  control->pause();
  control->pause();
  // Pausing again is not skipped: the lane is latched a second time and both generations move once
  // more, unlike a repeated set_enabled().
  EXPECT_EQ(lane->latched, 2);
  EXPECT_EQ(control->setup_generation(), 2u);
  EXPECT_EQ(control->current_settings().generation, 2u);
  EXPECT_TRUE(control->current_settings().paused);
  EXPECT_TRUE(control->pool()->snapshot().paused);
  EXPECT_TRUE(control->setup_groups()->paused());
}

TEST_F(Control, WorkflowAssetsSync) {
  ready();
  const auto generation = control->current_settings().generation;
  // The workflow lists the same assets as the settings, so this sync has nothing to do.
  control->sync_workflow_assets();
  EXPECT_EQ(control->current_settings().generation, generation);
  // The same two symbols in another order count as a change, because the asset lists are compared
  // with their order.
  with_flow([](workflow::Workflow& flow) { flow.update_catalog(std::vector<std::string>{"ETHUSDT", "BTCUSDT"}); });
  control->sync_workflow_assets();
  EXPECT_EQ(control->current_settings().assets, (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  EXPECT_EQ(control->current_settings().generation, generation + 2);  // invalidation, then assets
}

TEST_F(Control, LiveRunsNeedAMandateAndReadableSettings) {
  ready();
  EXPECT_EQ(control->request_run().error(), "Preview and apply a mandate before a live run");
  test_support::WorkflowFolder folder;
  // Seeds a workflow that has a mandate, so the refusal for a lacking mandate no longer explains
  // the next request_run().
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.mandate = workflow::Mandate{1, "User instruction: quote\nPlan: quote"};
  saved.mandate_versions = {*saved.mandate};
  with_flow([&](workflow::Workflow& flow) { test_support::seed_workflow(flow, folder.path(), "acct-1", saved); });
  control->sync_workflow_assets();
  // Unreadable asset settings of the bound account.
  auto registry = std::make_shared<asset_settings::Registry>(folder.path() / "data", "real");
  const auto settings_file = registry->path("acct-1").value();
  std::filesystem::create_directories(settings_file.parent_path());
  // Written before the registry is handed to the workflow, so the bound account's settings are
  // already unreadable when they are first needed.
  std::ofstream(settings_file) << "not json";
  with_flow([&](workflow::Workflow& flow) { flow.configure_asset_settings(registry); });
  // Unreadable asset settings block a live run with the same message as a lacking mandate.
  EXPECT_EQ(control->request_run().error(), "Preview and apply a mandate before a live run");
  // Taking the registry away lifts that refusal, which leaves the withdrawn assets as the only
  // obstacle in the next step.
  with_flow([&](workflow::Workflow& flow) { flow.configure_asset_settings(nullptr); });
  withdraw({"BTCUSDT", "ETHUSDT"});
  EXPECT_EQ(control->request_run().error(), "Agent is paused or not ready");
  // One asset back in use is enough for a live run.
  ASSERT_TRUE(with_flow([](workflow::Workflow& flow) { return flow.reenable_asset("BTCUSDT"); }));
  ASSERT_TRUE(control->request_run().has_value());
  EXPECT_EQ(control->subscribe_queue().borrow()->value().intent, (RunIntent{Intent::live, 0}));
}

TEST_F(Control, StagingRunsWaitForTheActiveRun) {
  ready();
  {
    const std::lock_guard lock(control->status_mutex());
    // Set by hand, as no process is started. Both staging requests must be refused while it is
    // true.
    control->status().running = true;
  }
  auto compile = std::make_shared<agent_test::FakeCompile>(77);
  EXPECT_EQ(control->request_take_compile(compile).error(), "Wait for the active chat or agent run.");
  auto setup = rfq::setup::Context::create(1, true, "A policy", {}, {}, {});
  EXPECT_EQ(control->request_make_setup(setup).error(),
            "Make setup unavailable. Select a certified signed-in CLI, or wait for the active "
            "interactive run.");
  {
    const std::lock_guard lock(control->status_mutex());
    control->status().running = false;
  }
  ASSERT_TRUE(control->request_take_compile(compile).has_value());
  // The workflow holds the very object that was passed in, found under the id 77 that the queued
  // intent carries too.
  EXPECT_EQ(with_flow([](workflow::Workflow& flow) { return flow.take_compile(77).value(); }), compile);
  EXPECT_EQ(control->subscribe_queue().borrow()->value().intent, (RunIntent{Intent::take_describe, 77}));
  // The accepted request took the interactive slot, so it has to be freed before a second compile
  // can be asked for.
  end_interactive();
  auto second = std::make_shared<agent_test::FakeCompile>();
  ASSERT_TRUE(control->request_take_compile(second).has_value());
  EXPECT_FALSE(compile->scope().is_active());  // the replaced compile is cancelled
}

TEST_F(Control, AdditionalAccountRunsTakeTheDefaultProgramForLiveWork) {
  ready();
  withdraw({"BTCUSDT"});
  // Works on a copy of the settings. settings_for_intent() gets it as an argument, so the control
  // itself keeps its default program.
  Settings settings = control->current_settings();
  configuration::Selection selection = configuration::Selection::cli_default(CliKind::codex);
  selection.account_id = std::string(32, 'a');
  selection.model = "gpt-6.2-sol";
  settings.selection = selection;
  settings.account = accounts::Scope{std::string(32, 'a'), "/x/codex/" + std::string(32, 'a')};
  settings.intent = RunIntent{Intent::live, 0};
  const Settings live = control->settings_for_intent(settings);
  // Live work drops the additional account and its selection but keeps a program, and it leaves
  // out the withdrawn BTCUSDT.
  EXPECT_FALSE(live.account.has_value());
  EXPECT_FALSE(live.selection.has_value());
  ASSERT_TRUE(live.cli.has_value());
  EXPECT_EQ(live.assets, std::vector<std::string>{"ETHUSDT"});
  settings.intent = RunIntent{Intent::chat, 0};
  const Settings chat = control->settings_for_intent(settings);
  // A chat keeps the additional account and also both assets, since the withdrawal applies to live
  // work.
  EXPECT_TRUE(chat.account.has_value());
  EXPECT_EQ(chat.assets.size(), 2u);
  control->set_notice_accepted(false);
  // Without the accepted notice no program is given out, not even for a chat.
  EXPECT_FALSE(control->settings_for_intent(settings).cli.has_value());
}

TEST_F(Control, ConfigureSelection) {
  control->set_notice_accepted(false);
  EXPECT_EQ(control->configure_selection(CliKind::codex, {}).error(),
            "Accept the agent terms notice before connecting");
  control->set_notice_accepted(true);
  // The notice is accepted now, and the next obstacle is that no program has been detected.
  EXPECT_EQ(control->configure_selection(CliKind::codex, {}).error(), "Run Test before connecting this CLI");
  control->detected_programs().push_back(program(CliKind::codex));
  control->detected_programs().push_back(program(CliKind::claude));
  EXPECT_EQ(control->configure_selection(CliKind::codex, {"btc"}).error(), "Unknown quote asset");
  ASSERT_TRUE(control->configure_selection(CliKind::codex, {"BTCUSDT"}).has_value());
  auto saved = control->with_configuration([](configuration::Store& s) { return s.saved().configuration; });
  // The saved configuration names just the agent and the default; the chosen assets are not part
  // of it.
  EXPECT_EQ(saved, codex_configured());
  EXPECT_EQ(control->current_settings().selection, configuration::Selection::cli_default(CliKind::codex));

  // Switching to Claude Code while the active chat uses Codex switches the chat; a running turn
  // refuses and nothing is saved.
  ASSERT_TRUE(with_flow([](workflow::Workflow& flow) {
    return flow.set_selection(1, configuration::Selection::cli_default(CliKind::codex));
  }));
  // The turn is started in the workflow alone, with no process behind it, so it stays active until
  // finish() is called below.
  const auto turn = with_flow([](workflow::Workflow& flow) { return flow.start_turn("hi"); });
  ASSERT_TRUE(turn);
  EXPECT_EQ(control->configure_selection(CliKind::claude, {}).error(),
            "Wait for the active chat before changing agents");
  saved = control->with_configuration([](configuration::Store& s) { return s.saved().configuration; });
  // The refusal came before anything was written, so Codex is still the saved agent.
  EXPECT_EQ(saved, codex_configured());
  // The intent must carry the id of the started turn, as that is how finish() is told which chat
  // turn to end.
  with_flow([&](workflow::Workflow& flow) { flow.finish(RunIntent{Intent::chat, *turn}, runner::Outcome::Success); });
  ASSERT_TRUE(control->configure_selection(CliKind::claude, {}).has_value());
  EXPECT_EQ(with_flow([](workflow::Workflow& flow) { return flow.active_selection(); })->kind, CliKind::claude);

  // Disconnecting saves an empty configuration and ends the reconnect offer.
  ASSERT_TRUE(control->configure_selection(std::nullopt, {}).has_value());
  saved = control->with_configuration([](configuration::Store& s) { return s.saved().configuration; });
  EXPECT_EQ(saved, configuration::Configuration{});
}

TEST_F(Control, DetectionThatLosesTheProgramClearsIt) {
  ready();
  // The same program comes back signed out and without a passed test, so the settings must not go
  // on offering it for runs.
  DetectedCli signed_out = program(CliKind::codex, false);
  signed_out.set_status(AuthStatus::signedOut);
  control->update_detection_mode({signed_out}, false);
  EXPECT_FALSE(control->current_settings().cli.has_value());
}

TEST_F(Control, RefreshKeepsAKnownAuthenticationFailure) {
  ready();
  control->authentication_failed(CliKind::codex);
  // The detection reports a signed-in program, but a sign-in seen to fail in scripted mode
  // outweighs that: the status becomes unknown and the error is kept.
  control->update_detection_mode({program(CliKind::codex, false)}, true);
  const auto kept = control->detected().at(0);
  EXPECT_EQ(kept.auth_status, AuthStatus::unknown);
  EXPECT_EQ(kept.test_error, detection::TestErrorCategory::Authentication);
  EXPECT_EQ(control->current_settings().failed_kinds, std::vector<CliKind>{CliKind::codex});
  // The scheduler's detection takes the detected state: a configured kind whose verification was
  // forgotten needs a test; an unconfigured signed-in kind recovers.
  control->authentication_failed(CliKind::claude);
  control->update_detection_mode({program(CliKind::codex, false), program(CliKind::claude, false)}, false);
  const auto codex = control->detected().at(0);
  EXPECT_EQ(codex.auth_status, AuthStatus::unknown);
  // The earlier error is gone, yet Codex stays among the failed kinds until a test passes or it
  // recovers.
  EXPECT_FALSE(codex.test_error.has_value());
  EXPECT_EQ(control->current_settings().failed_kinds, std::vector<CliKind>{CliKind::codex});
}

TEST_F(Control, ADetectionDuringTheCheckKeepsTheProgramUnderTest) {
  DetectedCli testing = program(CliKind::claude, false);
  testing.set_status(AuthStatus::testing);
  control->detected_programs().push_back(testing);
  // A re-detection started before the check finishes while it runs: the checked record stays, so
  // that the check's success is not lost; another program is taken as detected.
  control->update_detection_mode({program(CliKind::claude, false), program(CliKind::codex, false)}, true);
  // The order of the records is kept: Claude, already known, stays first and the newly found Codex
  // follows.
  const auto detected = control->detected();
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected.at(0).auth_status, AuthStatus::testing);
  EXPECT_EQ(detected.at(1).auth_status, AuthStatus::signedIn);
  // A different version is another program: the detection replaces it.
  DetectedCli updated = program(CliKind::claude, false);
  // Only the version differs from the record under test, which is enough to end its protection.
  updated.version = "2.1.323 (Claude Code)";
  control->update_detection_mode({updated}, true);
  EXPECT_EQ(control->detected().at(0).auth_status, AuthStatus::signedIn);
}

// Pausing or invalidating kills the running agent process group.
class ControlProcesses : public Control {
 public:
  void check(bool pause) {
    ready();
    // Declared before the started task, which writes its outcome here through a pointer, so it is
    // destroyed after that task.
    std::optional<util::Result<process::Output>> result;
    std::unique_ptr<util_test::Started> started;
    const pid_t pid = start_hanging_turn(result, started);
    // A pid of 0 means that no process was seen. The message tells apart output that came early,
    // an error, and a capture still running.
    ASSERT_NE(pid, 0) << (result ? (*result ? (*result)->text : result->error()) : "running");
    if (pause) {
      control->pause();
    } else {
      control->invalidate_strategy_run();
    }
    // The context has to be turned for the capture to notice the killed process and finish.
    wait(*started);
    ASSERT_TRUE(started->outcome().done);
    EXPECT_TRUE(agent_test::ends(pid));
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->cancelled);
    // Both ways kill the group, but only a pause keeps the run groups closed afterwards.
    EXPECT_EQ(control->run_groups()->paused(), pause);
  }

 protected:
  boost::asio::io_context context;
  util_test::TempDir log;
  // Never changed by these tests, so the capture ends because its process group is killed and not
  // because of a new generation.
  util::async::Watch<std::uint64_t> generation{0};

  // Returns the pid that the fake CLI writes to detached.pid, or 0 if none appears. Capturing
  // through run_groups() registers the process with the control, which is what lets pause() and
  // invalidate_strategy_run() reach it.
  pid_t start_hanging_turn(std::optional<util::Result<process::Output>>& result,
                           std::unique_ptr<util_test::Started>& started) {
    auto command = process::clean_command(agent_test::fake("codex"));
    command.arg("exec").arg("--json").arg("prompt");
    command.set_env("FAKE_AGENT_SCENARIO", "setsid").set_env("FAKE_AGENT_LOG", log.path().string());
    started = std::make_unique<util_test::Started>(
        context, util_test::store(process::capture_registered(std::move(command), generation.subscribe(),
                                                              control->run_groups()),
                                  &result));
    const auto pid_file = log.path() / "detached.pid";
    std::filesystem::remove(pid_file);
    // Turns the context up to 2000 times for 5 ms, about ten seconds, since the process can't make
    // progress in the capture while the context is idle.
    for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i) context.run_for(5ms);
    return agent_test::wait_for_pid(pid_file).value_or(0);
  }
  void wait(util_test::Started& started) {
    // Uses real time, as the manual clock stands still. Running out of time isn't reported here;
    // the caller checks done itself.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started.outcome().done && std::chrono::steady_clock::now() < deadline) context.run_for(5ms);
  }
};

// A chat message goes through the scheduler loop to the fake Codex; the slot is free at its end.
TEST_F(ControlProcesses, AChatRunsThroughTheSchedulerAndFreesTheSlot) {
  // CODEX_HOME is pointed at this folder, so the model list comes from the file written here and
  // not from the user's own Codex folder.
  util_test::TempDir codex_home;
  std::ofstream(codex_home.path() / "models_cache.json")
      << R"({"models":[{"slug":"gpt-6.2-sol","priority":1}]})";
  ::setenv("CODEX_HOME", codex_home.path().c_str(), 1);
  ::setenv("FAKE_AGENT_LOG", log.path().c_str(), 1);
  ASSERT_TRUE(control->save_configuration(codex_configured()).has_value());
  DetectedCli codex = program(CliKind::codex);
  // Replaced before restore_configured_agent(), which takes the program into the settings; the
  // scheduler then starts the fake.
  codex.path = agent_test::fake("codex");
  control->detected_programs().push_back(codex);
  control->update_catalog(std::vector<std::string>{"BTCUSDT"});
  control->set_enabled(true);
  control->restore_configured_agent();
  auto runner = std::make_shared<runner::CliRunner>(control, std::make_shared<agent_test::FakeExchange>());
  util_test::Started loop(context, scheduler::schedule(control, runner));
  // Gives the scheduler loop some turns to start up and wait before the message is queued.
  for (int i = 0; i < 20; ++i) context.run_for(5ms);
  ASSERT_TRUE(control->request_turn("hello", false).has_value());
  EXPECT_TRUE(interactive());
  // Gives nothing until there is exactly one turn and it has ended. The turn is copied, so it can
  // be used after the workflow lock is released.
  const auto ended = [&] {
    return with_flow([](const workflow::Workflow& flow) -> std::optional<workflow::ChatTurn> {
      const auto& turns = flow.turns().all();
      if (turns.size() != 1 || turns[0].running()) return std::nullopt;
      return turns[0];
    });
  };
  // Waits up to 3000 times 10 ms, about 30 seconds, and stops as soon as the turn has ended.
  for (int i = 0; i < 3000 && !ended(); ++i) context.run_for(10ms);
  ::unsetenv("CODEX_HOME");
  ::unsetenv("FAKE_AGENT_LOG");
  const auto turn = ended();
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->id, 1u);
  EXPECT_EQ(turn->outcome, runner::Outcome::Success);
  // The run's own end must free the slot here; end_interactive() isn't used.
  EXPECT_FALSE(interactive());
  EXPECT_FALSE(control->run_in_progress());
  const auto calls = agent_test::recorded_calls(log.path());
  // Proves that the reply came from a started process: at least one recorded call has "exec" in
  // its arguments.
  EXPECT_TRUE(std::ranges::any_of(calls, [](const nlohmann::json& call) {
    return call["argv"].dump().find("exec") != std::string::npos;
  }));
  // Cancelling only asks the loop to stop. The turns after it let the coroutine unwind while the
  // runner and the control still exist.
  loop.cancel();
  for (int i = 0; i < 20; ++i) context.run_for(5ms);
}

TEST_F(ControlProcesses, InvalidationKillsTheRunningGroup) { check(false); }
TEST_F(ControlProcesses, PauseKillsTheRunningGroup) { check(true); }

}  // namespace
}  // namespace agent
