/*
 * Drives the agent's scheduling loop on a hand-moved clock and checks when it starts turns, which
 * queued runs it takes and how outcomes shift the next start. The fixture gives the loop a fake
 * control that carries settings, queue, run status and console, a fake runner that plays scripted
 * outcomes and notes its calls, and the clock. A test sets its scripts, calls begin to send
 * settings and start the loop, then advances time or queues runs and reads the results from
 * control and runner. Time moves only through advance, so starts can be compared to the second.
 */
#include "agent/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "agent/runner/cli_runner.hpp"
#include "agent/support/fake_services.hpp"
#include "util/support/coroutines.hpp"

namespace {

using namespace std::chrono_literals;
using agent::Intent;
using agent::runner::Outcome;
using agent::runner::RunResult;
using util::async::Clock;

// A runner whose turns take a scripted time on the manual clock and end with a scripted
// outcome; without a script a turn runs until it is cancelled.
class FakeRunner final : public agent::runner::RunAgent {
 public:
  // after is how long the turn takes from its start; the outcome is returned only once that time
  // has passed on the manual clock.
  struct Script {
    Clock::duration after;
    Outcome outcome;
  };
  struct Call {
    agent::Settings settings;
    std::optional<std::uint64_t> console_run;
    Clock::time_point started;
  };

  explicit FakeRunner(util::async::ManualClock& clock) : clock_(clock) {}

  bool mandate = true;
  std::deque<Script> scripts;
  std::vector<Call> calls;
  int cancelled = 0;

  bool requires_mandate() const override { return mandate; }
  boost::asio::awaitable<RunResult> run(agent::Settings settings,
                                        agent::process::Generation generation) override {
    // Both entry points share one path, so a turn without a console run is recorded in calls too,
    // with an empty console_run.
    co_return co_await run_console(std::move(settings), std::move(generation), std::nullopt);
  }
  boost::asio::awaitable<RunResult> run_console(agent::Settings settings,
                                                agent::process::Generation,
                                                std::optional<std::uint64_t> console_run) override {
    // Recorded before the wait, so calls counts turns that started, including ones cancelled
    // later.
    calls.push_back({settings, console_run, clock_.now()});
    std::optional<Script> script;
    if (!scripts.empty()) {
      // Scripts are used up in order, one per turn, whatever intent the turn has.
      script = scripts.front();
      scripts.pop_front();
    }
    try {
      // Without a script the turn sleeps 100 h and has to be cancelled before that, as the return
      // below reads the script.
      co_await clock_.sleep_for(script ? script->after : Clock::duration(100h));
    } catch (...) {
      ++cancelled;
      // Rethrown so that the caller still sees the cancellation; the counter only notes it.
      throw;
    }
    co_return RunResult{"done", script->outcome};
  }

 private:
  util::async::ManualClock& clock_;
};

class Scheduler : public testing::Test {
 protected:
  boost::asio::io_context context;
  util::async::ManualClock clock;
  // Members are initialised in the order they are declared, so clock must stay above start and
  // runner.
  Clock::time_point start = clock.now();
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(clock);
  std::unique_ptr<util_test::Started> loop;

  agent::Settings configured() {
    agent::Settings settings;
    settings.enabled = true;
    // Matches the default generation in queue; a queued chat with an older one is refused.
    settings.generation = 1;
    settings.assets = {"BTCUSDT"};
    auto cli = agent::detection::DetectedCli::initial(agent::detection::CliKind::codex, "/x/codex");
    cli.version = "codex-cli 0.164.0";
    cli.set_status(agent::detection::AuthStatus::signedIn);
    settings.cli = cli;
    return settings;
  }
  void begin(std::optional<agent::Settings> settings = std::nullopt) {
    // Sent before the loop exists, so the loop starts out with these settings.
    control->settings.send(settings ? *settings : configured());
    loop = std::make_unique<util_test::Started>(
        context, agent::scheduler::schedule(control, runner, clock));
    util_test::settle(context);
  }
  void advance(Clock::duration by) {
    // In small steps, so that every wake-up is handled at its own time.
    for (auto step = Clock::duration(1s); by > Clock::duration::zero(); by -= step) {
      // The last step is clipped: advancing 2.5 s moves the clock by 1, 1 and 0.5 s. With one big
      // jump, a turn due midway would start only at the end of the jump.
      clock.advance(std::min(step, by));
      util_test::settle(context);
    }
  }
  std::vector<Clock::duration> starts() {
    std::vector<Clock::duration> out;
    for (const auto& call : runner->calls) out.push_back(call.started - start);
    return out;
  }
  void queue(Intent intent, std::uint64_t turn, std::uint64_t generation = 1) {
    control->queue.send(agent::workflow::QueuedRun{agent::RunIntent{intent, turn}, generation});
    util_test::settle(context);
  }
  void TearDown() override {
    // The loop uses clock, control and runner, so it is cancelled and left to unwind while they
    // still exist. loop is null if begin was not called.
    if (loop) {
      loop->cancel();
      util_test::settle(context);
    }
  }
};

TEST_F(Scheduler, StrategyRunsEveryTenMinutesFromTheLastStart) {
  runner->scripts = {{30s, Outcome::Success}, {50s, Outcome::Failed}, {10s, Outcome::Timeout}};
  begin();
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_EQ(control->run_status.next_run, start + 600s);
  advance(1810s);
  // Turns of 30 s and 50 s do not push the next start: it is 600 + 600 = 1200, not 1230. The 1810
  // s above also let the third turn finish its 10 s.
  EXPECT_EQ(starts(), (std::vector<Clock::duration>{600s, 1200s, 1800s}));
  EXPECT_EQ(runner->calls[0].settings.intent.kind, Intent::live);
  ASSERT_TRUE(runner->calls[0].console_run.has_value());
  const auto& first = control->shared_console->console.runs().front();
  EXPECT_EQ(first.outcome, "Success");
  EXPECT_EQ(first.trigger, "schedule");
  EXPECT_EQ(control->run_status.last_result, "Timeout");
  EXPECT_EQ(control->run_status.debug_output, "done");
}

TEST_F(Scheduler, UsageLimitsBackOffFromTheEndOfTheTurnAndOnlySuccessResets) {
  runner->scripts = {{10s, Outcome::UsageLimit}, {10s, Outcome::UsageLimit},
                     {10s, Outcome::UsageLimit}, {10s, Outcome::UsageLimit},
                     {10s, Outcome::Failed},     {10s, Outcome::Success},
                     {10s, Outcome::Success}};
  begin();
  // The waits double from 1200 s to 2400 s and stop growing at 3600 s. After the first 600 s, the
  // terms pair one turn's 10 s with the wait after it and add up to 15660 s, the very moment the
  // seventh turn starts. The wait after the Success also runs from the turn's end: 15050 + 10 +
  // 600 = 15660.
  advance(600s + 10s + 1200s + 10s + 2400s + 10s + 3600s + 10s + 3600s + 10s + 3600s + 10s + 600s);
  EXPECT_EQ(starts(), (std::vector<Clock::duration>{
                          600s,                                      // UsageLimit: next 1200 s after its end
                          1810s,                                     // 2400 s after its end
                          4220s,                                     // 3600 s
                          7830s,                                     // 3600 s (the count stays at 3)
                          11440s,                                    // Failed: back-off stays
                          15050s,                                    // Success: 600 s again
                          15660s}));
  EXPECT_FALSE(control->run_status.backing_off);
}

TEST_F(Scheduler, WithoutAMandateNothingIsDueButQueuedChatsRun) {
  control->seed({"BTCUSDT", "ETHUSDT"}, false);
  ASSERT_EQ(control->open_turn("hello"), 1u);
  runner->scripts = {{5s, Outcome::Success}};
  begin();
  // The runner still requires a mandate, as its flag is left true, so no start is planned at all,
  // not even a later one.
  EXPECT_FALSE(control->run_status.next_run.has_value());
  advance(700s);
  EXPECT_TRUE(runner->calls.empty());
  queue(Intent::chat, 1);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].settings.intent.id, 1u);
  EXPECT_EQ(control->shared_console->console.runs().back().trigger, "chat");
  advance(5s);
  ASSERT_TRUE(control->held_turn(1));
  EXPECT_FALSE(control->held_turn(1)->running());
  EXPECT_EQ(control->held_turn(1)->outcome, Outcome::Success);
  // A queued live run needs the mandate.
  queue(Intent::live, 2);
  // Still 1: the live run was not passed to the runner, although no turn was in its way.
  EXPECT_EQ(runner->calls.size(), 1u);
}

TEST_F(Scheduler, QueuedRunsAreRefusedWhileATurnRunsOrWhenStale) {
  // Turn numbers count up from 1 in this order, so the previews are turns 3 and 4 and the chats
  // queued below are 5 and 6.
  for (const bool preview : {false, false, true, true, false, false}) control->open_turn("hello", preview);
  const auto cancelled = [&](std::uint64_t id) {
    const auto turn = control->held_turn(id);
    return turn && turn->outcome == Outcome::Cancelled && !turn->running();
  };
  begin();
  // No script is set, so this turn keeps running and stands in the way of the next.
  queue(Intent::preview, 3);
  ASSERT_EQ(runner->calls.size(), 1u);
  queue(Intent::preview, 4);
  EXPECT_EQ(runner->calls.size(), 1u);
  EXPECT_TRUE(cancelled(4));
  // The refusal falls on turn 4 alone; turn 3 goes on undisturbed.
  EXPECT_EQ(runner->cancelled, 0);
  // Let the first end (it runs until cancelled: a settings change ends it).
  auto settings = configured();
  settings.generation = 2;
  control->settings.send(settings);
  util_test::settle(context);
  EXPECT_EQ(runner->cancelled, 1);
  // Generation 1 is out of date now that the settings are at 2, so the chat is marked cancelled
  // even though no turn is running.
  queue(Intent::chat, 5, 1);
  EXPECT_EQ(runner->calls.size(), 1u);
  EXPECT_TRUE(cancelled(5));
  queue(Intent::chat, 6, 2);
  EXPECT_EQ(runner->calls.size(), 2u);
}

TEST_F(Scheduler, ASettingsChangeCancelsTheTurnAndMovesTheSchedule) {
  begin();
  advance(600s);
  ASSERT_EQ(runner->calls.size(), 1u);
  advance(20s);
  auto settings = configured();
  settings.generation = 2;
  control->settings.send(settings);
  util_test::settle(context);
  EXPECT_EQ(runner->cancelled, 1);
  EXPECT_EQ(control->shared_console->console.runs().back().outcome, "Cancelled");
  // Counted from the change at 620 s, not from the turn's start at 600 s, which would give 1200 s.
  EXPECT_EQ(control->run_status.next_run, start + 620s + 600s);
  // Without a turn, a change still moves the next run to 600 s after it.
  advance(100s);
  settings.generation = 3;
  control->settings.send(settings);
  util_test::settle(context);
  EXPECT_EQ(control->run_status.next_run, start + 720s + 600s);
}

TEST_F(Scheduler, ARunQueuedBeforeTheLoopStartsIsTakenUpAtOnce) {
  control->queue.send(agent::workflow::QueuedRun{agent::RunIntent{Intent::apply, 10}, 1});
  // begin moves no time, so the queued run starts without waiting for the schedule.
  begin();
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(control->shared_console->console.runs().back().trigger, "apply");
}

TEST_F(Scheduler, ATurnIsBoundToThreeMinutes) {
  begin();
  advance(600s);
  ASSERT_EQ(runner->calls.size(), 1u);
  // The unscripted turn would sleep for 100 h, so only the loop's own limit can end it: 179 s
  // leave it running and the 180th second cancels it.
  advance(179s);
  EXPECT_EQ(runner->cancelled, 0);
  advance(1s);
  EXPECT_EQ(runner->cancelled, 1);
  EXPECT_EQ(control->run_status.last_result, "Timeout");
  EXPECT_EQ(control->run_status.debug_output, "Agent exceeded 3 minute timeout; process tree killed");
}

TEST_F(Scheduler, StagingTurnsOpenNoConsoleRunAndLeaveTheSchedule) {
  // The first script goes to take_describe and the second to make_setup. The usage limit causes no
  // back-off here, but the failed sign-in is still reported.
  runner->scripts = {{5s, Outcome::UsageLimit}, {5s, Outcome::Authentication}};
  begin();
  queue(Intent::take_describe, 7);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_FALSE(runner->calls[0].console_run.has_value());
  advance(5s);
  EXPECT_FALSE(control->run_status.backing_off);
  EXPECT_FALSE(control->run_status.last_result.has_value());
  queue(Intent::make_setup, 8);
  advance(5s);
  EXPECT_EQ(control->auth_failures, (std::vector<agent::detection::CliKind>{agent::detection::CliKind::codex}));
  EXPECT_TRUE(control->shared_console->console.runs().empty());
}

TEST_F(Scheduler, AProgramWhoseSignInFailedIsNotScheduled) {
  auto settings = configured();
  settings.failed_kinds = {agent::detection::CliKind::codex};
  begin(settings);
  EXPECT_FALSE(control->run_status.next_run.has_value());
  // failed_kinds still names codex in this second set; only the account and generation are new,
  // and that is enough for a run to be planned.
  settings.account = agent::accounts::Scope{std::string(32, 'a'), "/x/" + std::string(32, 'a')};
  settings.generation = 2;
  control->settings.send(settings);
  util_test::settle(context);
  EXPECT_TRUE(control->run_status.next_run.has_value());
}

}  // namespace
