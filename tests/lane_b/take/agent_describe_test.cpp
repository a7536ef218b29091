// "describe_agent" end to end: "take_action" over a signed-in core with the agent control attached,
// the scheduler running the stand-in `codex` on a scripted turn through its real tool server, and
// the Take session's previews reaching the simulated exchange.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "agent/agent_control.hpp"
#include "agent/runner/cli_runner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "agent/support/fake_services.hpp"
#include "lane_b/take/core_fixture.hpp"
#include "util/support/temp_dir.hpp"

namespace {

namespace action = lane_b::take::action;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTimeUnavailable = "Time unavailable. Refresh My requests before Describe.";
const std::string kRateLimit = "Describe rate limit reached. Wait before trying again.";

agent::detection::DetectedCli codex() {
  using agent::detection::CliKind;
  auto cli = agent::detection::DetectedCli::initial(
      CliKind::codex, std::filesystem::path(VELTRANO_TEST_DIR) / "fakes" / "codex");
  cli.found = true;
  cli.version = "codex-cli 0.164.0";
  cli.auth_method = agent::detection::AuthMethod::subscription;
  cli.set_status(agent::detection::AuthStatus::signedIn);
  cli.test_verified = true;
  return cli;
}

// Puts a compile into the session's state, as a describe that is still waiting leaves it.
boost::asio::awaitable<void> hold_compile(std::shared_ptr<lane_b::take::Session> session,
                                          std::shared_ptr<lane_b::compile::Context> compile) {
  auto held = co_await session->mutex().lock();
  session->state().compile = std::move(compile);
}

// Waits (real time, at most 60 s: an agent program starts slowly on a busy machine) until `done`
// holds.
bool soon(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool intent_unavailable(const std::optional<exchange::custom::gateway::intent::IntentError>& error) {
  return error && std::holds_alternative<exchange::custom::gateway::intent::IntentUnavailable>(*error);
}

class AgentDescribe : public ::testing::Test, protected take_test::CoreTake {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signed_in);
    std::ofstream(codex_home.path() / "models_cache.json")
        << R"({"models":[{"slug":"gpt-6.2-sol","priority":1}]})";
    ::setenv("CODEX_HOME", codex_home.path().c_str(), 1);
    ::setenv("FAKE_AGENT_LOG", log.path().c_str(), 1);
    ::setenv("FAKE_AGENT_SCRIPT", (log.path() / "script.json").c_str(), 1);

    control = agent::AgentControl::create();
    ASSERT_TRUE(control->save_configuration(
        {{agent::configuration::Selection::cli_default(agent::detection::CliKind::codex)},
         agent::detection::CliKind::codex}));
    control->detected_programs().push_back(codex());
    control->update_catalog(std::vector<std::string>{"BTCUSDT"});
    control->set_enabled(true);
    control->restore_configured_agent();
    core->set_agent_control(control);
    auto runner = std::make_shared<agent::runner::CliRunner>(
        control, std::make_shared<agent_test::FakeExchange>());
    loop = std::make_unique<util::async::Task>(h.runtime.spawn(agent::scheduler::schedule(control, runner)));
  }
  void TearDown() override {
    if (loop) {
      loop->cancel();
      h.run(loop->wait());
    }
    for (const char* name : {"CODEX_HOME", "FAKE_AGENT_LOG", "FAKE_AGENT_SCRIPT"}) ::unsetenv(name);
  }

  void script(const json& steps) { std::ofstream(log.path() / "script.json") << steps.dump(); }
  // The one draft the agent stages, for the draft and revision its prompt names.
  json stage_step() const {
    return {{"call", "stage_take_draft"},
            {"arguments",
             {{"draft_id", "$context.draft_id"},
              {"revision", "$context.revision"},
              {"structure", util::json::to_value(take_test::btc_digital(expiry))},
              {"side", "sell"},
              {"quote_window_s", 90}}}};
  }
  // The tool calls of the agent's turns with the texts of their results, in order.
  std::vector<std::pair<std::string, std::string>> tool_replies() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : std::filesystem::directory_iterator(log.path())) {
      const auto name = file.path().filename().string();
      if (!name.starts_with("codex-") || file.path().extension() != ".json") continue;
      const json entry = json::parse(std::ifstream(file.path()));
      for (const auto& reply : entry.value("replies", json::array())) {
        if (reply["request"].value("method", "") != "tools/call") continue;
        const json body = json::parse(reply["body"].get<std::string>());
        out.emplace_back(reply["request"]["params"]["name"], body["result"]["content"][0]["text"]);
      }
    }
    return out;
  }
  std::size_t previews_since(std::int64_t since) {
    std::size_t count = 0;
    for (const auto& r : sim.requests(since)) count += r.at("path") == "/v1/custom-rfqs/preview";
    return count;
  }
  // The compile of the last Take compile run asked for, as the workflow holds it.
  std::shared_ptr<lane_b::compile::Context> held_compile() {
    const auto queued = *control->subscribe_queue().borrow();
    if (!queued || queued->intent.kind != agent::Intent::take_describe) return nullptr;
    const std::lock_guard lock(control->workflow_mutex());
    auto held = control->workflow().take_compile(queued->intent.id);
    return held ? *held : nullptr;
  }

  util_test::TempDir codex_home, log;
  std::shared_ptr<agent::AgentControl> control;
  std::unique_ptr<util::async::Task> loop;
};

TEST_F(AgentDescribe, RefusalsBeforeTheRunAndTheDraftSavedFromTheClockCheckOn) {
  auto view = act(action::Load{});
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->compiler);
  EXPECT_TRUE(view->compiler->ready);
  EXPECT_EQ(view->compiler->kind, agent::detection::CliKind::codex);

  const auto with_text = [&](std::string text) { return take_test::draft(expiry, std::move(text)); };
  std::string words;
  for (int i = 0; i < 40; ++i) words += "BTC up ";
  words.back() = '.';  // 280 characters
  const std::string too_long = "  " + words + "x\n";
  EXPECT_EQ(answer(action::DescribeAgent{with_text(too_long)}),
            "Use 1\u2013280 characters without terminal controls");
  EXPECT_EQ(answer(action::DescribeAgent{with_text("BTC up, see https://example.test/view")}),
            "Keep credentials, personal details, paths and URLs out of strategy text");
  {
    const std::lock_guard lock(control->status_mutex());
    control->status().interactive = true;
  }
  EXPECT_EQ(answer(action::DescribeAgent{with_text("BTC up")}), "Wait for the active chat or agent run.");
  {
    const std::lock_guard lock(control->status_mutex());
    control->status().interactive = false;
  }
  EXPECT_FALSE(act(action::Load{})->draft);  // nothing saved so far

  // Right after binding no requests page was read: no exchange time, the draft saved anyway.
  const auto longest = with_text(words);
  EXPECT_EQ(answer(action::DescribeAgent{longest}), kTimeUnavailable);
  EXPECT_EQ(act(action::Load{})->draft, longest);
  // Five seconds later, with a fresh time: the first attempt still holds the slot.
  clock.advance(5s);
  ASSERT_EQ(answer(action::Refresh{}), "");
  const auto second = with_text("BTC stays above 60k");
  EXPECT_EQ(answer(action::DescribeAgent{second}), kRateLimit);
  EXPECT_EQ(act(action::Load{})->draft, second);
  // A time read 30 s and 1 ns ago is stale.
  ASSERT_EQ(answer(action::Refresh{}), "");
  clock.advance(30s + 1ns);
  EXPECT_EQ(answer(action::DescribeAgent{second}), kTimeUnavailable);
  EXPECT_TRUE(tool_replies().empty());
  EXPECT_EQ(held_compile(), nullptr);  // no run was asked for

  // A compile still active in the state (its run not ended) refuses a describe of the same
  // draft; a changed draft cancels it when saved, and the slot of the last attempt then refuses.
  ASSERT_EQ(answer(action::Refresh{}), "");
  const auto& state = session->state();
  auto stray = std::make_shared<lane_b::compile::Context>(1, state.draft_id, state.draft_revision, "view",
                                                          second, 0, nullptr);
  h.run(hold_compile(session, stray));
  EXPECT_EQ(answer(action::DescribeAgent{second}), "Take compilation is already active");
  EXPECT_TRUE(stray->scope().is_active());
  EXPECT_EQ(answer(action::DescribeAgent{with_text("BTC stays above 61k")}), kRateLimit);
  EXPECT_EQ(stray->snapshot().status, lane_b::compile::Status::cancelled);
}

TEST_F(AgentDescribe, AStagedDraftIsDescribedWithOneCandidateAndTheStartTime) {
  script(json::array({{{"say", "Reading the catalog"}},
                      {{"call", "get_catalog"}},
                      stage_step(),
                      stage_step(),
                      {{"outcome", "ok"}}}));
  ASSERT_EQ(answer(action::Refresh{}), "");
  clock.advance(30s);  // still fresh
  const auto before = sim.last_request();
  auto view = act(action::DescribeAgent{take_test::draft(expiry)});
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->described);
  EXPECT_FALSE(view->describe_error);
  ASSERT_TRUE(view->server_now);
  EXPECT_EQ(view->described->now, *view->server_now);  // the manual clock stood still
  ASSERT_EQ(view->described->candidates.size(), 1u);
  const auto& candidate = view->described->candidates[0];
  EXPECT_EQ(candidate.contract.structure, take_test::btc_digital(expiry));
  EXPECT_EQ(candidate.side, exchange::custom::Side::sell);
  EXPECT_EQ(candidate.quote_window_s, 90u);
  EXPECT_TRUE(candidate.echo.starts_with("Sell size 2 on BTCUSDT; 1 bounded block(s), expiry " +
                                         std::to_string(expiry)))
      << candidate.echo;
  EXPECT_EQ(view->draft, take_test::draft(expiry));  // the draft stays the user's until picked
  EXPECT_EQ(previews_since(before), 1u);

  const auto replies = tool_replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].first, "get_catalog");
  const json staged = json::parse(replies[1].second);
  EXPECT_EQ(staged["accepted"], false);
  EXPECT_EQ(staged["submitted"], false);
  EXPECT_EQ(staged["candidate"]["echo"], candidate.echo);
  EXPECT_EQ(replies[2].second, "A draft was already staged");
  // The prompt gave the agent the session's draft and revision.
  const auto compile = held_compile();
  ASSERT_TRUE(compile);
  EXPECT_EQ(compile->draft_id(), session->state().draft_id);
  EXPECT_EQ(compile->snapshot().status, lane_b::compile::Status::ready);
}

TEST_F(AgentDescribe, ARunThatFailsOrADraftChangedDuringThePreviewGivesNoCandidate) {
  // A failed run: nothing staged.
  script(json::array({{{"call", "get_catalog"}}, {{"outcome", "early_exit"}}}));
  ASSERT_EQ(answer(action::Refresh{}), "");
  auto view = act(action::DescribeAgent{take_test::draft(expiry)});
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->described);
  EXPECT_TRUE(intent_unavailable(view->describe_error));
  EXPECT_EQ(held_compile()->snapshot().status, lane_b::compile::Status::failed);

  // The draft changed while the staged draft's preview was out: the compile is cancelled.
  ASSERT_TRUE(soon([&] { return control->take_availability().ready; }));  // the run has ended
  clock.advance(6s);
  ASSERT_EQ(answer(action::Refresh{}), "");
  script(json::array({stage_step(), {{"outcome", "ok"}}}));
  const auto before = sim.last_request();
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/preview"}, {"delay_ms", 1500}});
  std::optional<util::Result<lane_b::take::View>> described;
  std::jthread describing([&] { described = act(action::DescribeAgent{take_test::draft(expiry)}); });
  ASSERT_TRUE(soon([&] { return previews_since(before) == 1; }));
  const auto changed = take_test::draft(expiry, "changed meanwhile");
  ASSERT_EQ(answer(action::Save{changed}), "");
  describing.join();
  ASSERT_TRUE(described && *described) << (described ? described->error() : "");
  EXPECT_FALSE((*described)->described);
  EXPECT_TRUE(intent_unavailable((*described)->describe_error));
  EXPECT_EQ((*described)->draft, changed);
  EXPECT_FALSE(held_compile()->staged());
}

TEST_F(AgentDescribe, ASignOutWhileTheAgentRunsCancelsTheCompile) {
  script(json::array({{{"call", "get_catalog"}}, {{"outcome", "hang"}}}));
  ASSERT_EQ(answer(action::Refresh{}), "");
  std::string answered;
  std::jthread describing([&] { answered = answer(action::DescribeAgent{take_test::draft(expiry)}); });
  ASSERT_TRUE(soon([&] { return tool_replies().size() == 1; }));
  core->invalidate_take();  // a sign-out, as the core signals it
  describing.join();
  EXPECT_EQ(answered, "Take session changed. Refresh before continuing.");
  const auto compile = held_compile();
  ASSERT_TRUE(compile);
  EXPECT_EQ(compile->snapshot().status, lane_b::compile::Status::cancelled);
  // The hanging program is stopped and its run ends; the run's outcome leaves the compile
  // cancelled.
  ASSERT_TRUE(soon([&] { return control->take_availability().ready; }));
  EXPECT_EQ(compile->snapshot().status, lane_b::compile::Status::cancelled);
}

}  // namespace
