/*
 * Drives the shutdown sequence with scripted parts in place of the lane, the dialog and the
 * updater. The coordinator latches the lane, then tries to withdraw; after a failure it asks the
 * user, who either retries or goes on with a warning persisted. An update additionally waits for
 * the lane to be idle before it installs. Time comes from a manual clock that the runner moves, so
 * retry delays cost no real waiting. The later tests cover the dialog's text and buttons, and the
 * adapter that carries these operations to the lane attached to the agent control.
 */
#include "lane_b/make/shutdown/shutdown_coordinator.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "lane_b/make/shutdown/agent_shutdown.hpp"
#include "lane_b/make/shutdown/native_dialog.hpp"
#include "util/support/coroutines.hpp"

namespace lane_b::make::shutdown {
namespace {

using namespace std::chrono_literals;
using util::async::ManualClock;

// Lane operations whose withdrawals answer from a script (an empty script succeeds).
class ScriptedOps final : public ShutdownOps {
 public:
  explicit ScriptedOps(ManualClock& clock) : clock_(clock) {}

  std::deque<bool> withdrawals;
  util::Status persisted;
  util::Status idle;
  std::optional<std::string> expiry;
  int latches = 0;
  int persists = 0;
  int idle_waits = 0;
  std::vector<ManualClock::time_point> attempts;

  void latch() override { ++latches; }
  boost::asio::awaitable<util::Status> withdraw() override {
    // Stamped before the answer is chosen, so failed attempts are recorded too and their spacing
    // can be measured.
    attempts.push_back(clock_.now());
    bool ok = true;
    if (!withdrawals.empty()) {
      ok = withdrawals.front();
      withdrawals.pop_front();
    }
    co_return ok ? util::Status{} : util::fail("exchange said no");
  }
  util::Status persist_override() override {
    ++persists;
    return persisted;
  }
  std::optional<std::string> last_expiry() override { return expiry; }
  boost::asio::awaitable<util::Status> wait_idle() override {
    ++idle_waits;
    co_return idle;
  }

 private:
  // Held by reference, so the clock must outlive these operations; the tests declare it first.
  ManualClock& clock_;
};

class ScriptedDialog final : public DialogSink {
 public:
  // Once the script is used up the answer is false, which means retry, so a test that needs the
  // user to go on must say so.
  std::deque<bool> answers;
  std::vector<std::pair<bool, std::string>> asked;
  boost::asio::awaitable<bool> decide(bool update, std::string message) override {
    asked.emplace_back(update, std::move(message));
    bool answer = false;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }
};

class RecordingUpdater final : public UpdaterSink {
 public:
  util::Status result;
  int installs = 0;
  boost::asio::awaitable<util::Status> install_and_restart() override {
    ++installs;
    co_return result;
  }
};

// Runs the coordinator to its end, moving the manual clock 100 ms at a time.
util::Result<bool> run_to_end(ShutdownCoordinator coordinator, ManualClock& clock) {
  boost::asio::io_context context;
  std::optional<util::Result<bool>> result;
  // The task writes into result when it ends, so context and result are declared before it and
  // outlive it.
  util_test::Started task(context, util_test::store(std::move(coordinator).run(), &result));
  // The bound stops a coordinator that never ends: 1000 steps of 100 ms give it 100 seconds of
  // manual time, after which the expectation below fails instead of the test hanging.
  for (int step = 0; step < 1000 && !task.outcome().done; ++step) {
    // Settling comes before the clock moves, so that the coroutine has reached its wait and set
    // its deadline from the current time.
    util_test::settle(context);
    clock.advance(100ms);
  }
  EXPECT_TRUE(task.outcome().succeeded());
  return result.value_or(util::fail("did not end"));
}

TEST(ShutdownCoordinator, WithdrawsUntilItSucceedsOrTheUserGoesOn) {
  const std::string kStillInFlight =
      "A maker withdrawal is still in flight; installation was not started";
  // In expected, false means the quotes were withdrawn and true means the user went on without
  // that; an error means that the shutdown did not complete. For example, two retries followed by
  // quit anyway make three withdrawals and three dialogs, but persist the warning once. When that
  // warning cannot be written, quitting fails even though the user chose it.
  const struct {
    const char* name;
    std::deque<bool> withdrawals;
    std::deque<bool> answers;
    bool update;
    util::Status persisted;
    util::Status idle;
    util::Status installed;
    util::Result<bool> expected;
    int withdraws, dialogs, persists, installs;
  } cases[] = {
      {"withdrawn at once", {true}, {}, false, {}, {}, {}, false, 1, 0, 0, 0},
      {"retry, then withdrawn", {false, true}, {false}, false, {}, {}, {}, false, 2, 1, 0, 0},
      {"quit anyway", {false}, {true}, false, {}, {}, {}, true, 1, 1, 1, 0},
      {"retried twice, then quit anyway", {false, false, false}, {false, false, true}, false, {},
       {}, {}, true, 3, 3, 1, 0},
      {"the marker cannot be written",
       {false}, {true}, false, util::fail("Could not persist withdrawal warning"), {}, {},
       util::fail("Could not persist withdrawal warning"), 1, 1, 1, 0},
      {"update withdrawn at once", {true}, {}, true, {}, {}, {}, false, 1, 0, 0, 1},
      {"update anyway", {false}, {true}, true, {}, {}, {}, true, 1, 1, 1, 1},
      {"update, lane not idle", {true}, {}, true, {}, util::fail(kStillInFlight), {},
       util::fail(kStillInFlight), 1, 0, 0, 0},
      {"update, install fails", {true}, {}, true, {}, {}, util::fail("The update is not signed"),
       util::fail("The update is not signed"), 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto ops = std::make_shared<ScriptedOps>(clock);
    ops->withdrawals = c.withdrawals;
    ops->persisted = c.persisted;
    ops->idle = c.idle;
    auto dialog = std::make_shared<ScriptedDialog>();
    dialog->answers = c.answers;
    // Stays null for a plain quit, which has nothing to install.
    std::shared_ptr<RecordingUpdater> updater;
    if (c.update) {
      updater = std::make_shared<RecordingUpdater>();
      updater->result = c.installed;
    }
    auto result = run_to_end(ShutdownCoordinator(ops, dialog, updater, c.update, clock), clock);
    EXPECT_EQ(result, c.expected);
    // The latch is set once for the whole run, however many times the withdrawal is retried.
    EXPECT_EQ(ops->latches, 1);
    EXPECT_EQ(static_cast<int>(ops->attempts.size()), c.withdraws);
    EXPECT_EQ(static_cast<int>(dialog->asked.size()), c.dialogs);
    EXPECT_EQ(ops->persists, c.persists);
    // Only an update waits for the lane to be idle. If that wait fails, as in the lane-not-idle
    // case, the installer is not called.
    EXPECT_EQ(ops->idle_waits, c.update && c.persisted ? 1 : 0);
    if (updater) {
      EXPECT_EQ(updater->installs, c.installs);
    }
    for (const auto& [update, message] : dialog->asked) EXPECT_EQ(update, c.update);
  }
}

TEST(ShutdownCoordinator, WaitsASecondBetweenFailedAttempts) {
  // Every withdrawal fails at once and no dialog can be shown (each answer is "retry"): the
  // attempts come one second apart, never in a spin.
  ManualClock clock;
  auto ops = std::make_shared<ScriptedOps>(clock);
  ops->withdrawals = {false, false, false, true};
  auto dialog = std::make_shared<ScriptedDialog>();
  const auto start = clock.now();
  EXPECT_EQ(run_to_end(ShutdownCoordinator(ops, dialog, nullptr, false, clock), clock), false);
  ASSERT_EQ(ops->attempts.size(), 4u);
  // The four attempts fall at 0, 1, 2 and 3 seconds exactly, because the runner's 100 ms steps
  // divide a second evenly.
  for (std::size_t i = 0; i < ops->attempts.size(); ++i) {
    EXPECT_EQ(ops->attempts[i] - start, std::chrono::seconds(i)) << "attempt " << i;
  }
}

TEST(ShutdownCoordinator, DialogMessageNamesTheLastKnownExpiryWhenThereIsOne) {
  const std::string base =
      "Your quotes may still be live on the exchange. They expire by themselves when each quote's "
      "validity or the request window ends (at most 10 minutes).";
  EXPECT_EQ(live_quotes_message(std::nullopt), base);
  EXPECT_EQ(live_quotes_message("09:05:07 UTC"), base + "\nLast known expiry: 09:05:07 UTC");

  ManualClock clock;
  auto ops = std::make_shared<ScriptedOps>(clock);
  // One failure is enough to bring up the dialog, and the scripted true then ends the run before a
  // second attempt.
  ops->withdrawals = {false};
  ops->expiry = "23:59:59 UTC";
  auto dialog = std::make_shared<ScriptedDialog>();
  dialog->answers = {true};
  EXPECT_EQ(run_to_end(ShutdownCoordinator(ops, dialog, nullptr, false, clock), clock), true);
  ASSERT_EQ(dialog->asked.size(), 1u);
  EXPECT_EQ(dialog->asked[0].second, base + "\nLast known expiry: 23:59:59 UTC");
}

TEST(NativeDialog, OffersTheChoiceToGoOnAndRetryWithdrawAsTheDefault) {
  for (const bool update : {false, true}) {
    const auto alert = live_quotes_alert(update, "text");
    EXPECT_EQ(alert.title, "Quotes may still be live");
    EXPECT_EQ(alert.message, "text");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{update ? "Update anyway" : "Quit anyway",
                                                      "Retry withdraw"}));
    // Buttons count from zero, so the default is Retry withdraw, and going on with live quotes
    // takes a deliberate choice.
    EXPECT_EQ(alert.default_button, 1u);
  }
}

// A Make lane that counts latches and answers the shutdown operations from its fields.
struct Lane final : agent::MakerLifecycle {
  int latched = 0;
  // Starts as a failure so that the first withdrawal is refused; the test clears it later to let
  // the next one through.
  util::Status quiesced = util::fail("Quotes may still be live: Retry withdraw.");
  void latch() override { ++latched; }
  boost::asio::awaitable<util::Status> quiesce() override { co_return quiesced; }
  util::Status persist_override() override { return util::fail("Could not persist withdrawal warning"); }
  std::optional<std::string> last_expiry() override { return "10:00:00 UTC"; }
};

// A lane that offers only the latch.
struct LatchOnlyLane final : agent::MakerLifecycle {
  // The other operations fall back to the base class, whose answers the last test checks.
  void latch() override {}
};

template <typename T>
T wait(boost::asio::awaitable<T> operation) {
  // There is no clock here and the context is settled once, so the operation must finish without
  // waiting on a timer; its result is read straight afterwards.
  boost::asio::io_context context;
  std::optional<T> result;
  util_test::Started task(context, util_test::store(std::move(operation), &result));
  util_test::settle(context);
  EXPECT_TRUE(task.outcome().succeeded());
  return std::move(*result);
}

TEST(AgentShutdown, WithoutAMakeLaneThereIsNothingToWithdraw) {
  auto control = agent::AgentControl::create();
  AgentShutdown ops(control);
  ops.latch();
  // The latch also pauses the agent control itself, so it has an effect even with no lane
  // attached.
  EXPECT_TRUE(control->current_settings().paused);
  EXPECT_TRUE(wait(ops.withdraw()));
  // With no lane there are no quotes to warn about, so this reports success, unlike a lane that
  // lacks the operation.
  EXPECT_TRUE(ops.persist_override());
  EXPECT_EQ(ops.last_expiry(), std::nullopt);
  EXPECT_TRUE(wait(ops.wait_idle()));
}

TEST(AgentShutdown, ReachesTheAttachedLaneAndNeverClaimsWhatItCannotDo) {
  auto control = agent::AgentControl::create();
  auto lane = std::make_shared<Lane>();
  control->lifecycle().set(lane);
  AgentShutdown ops(control);
  ops.latch();
  EXPECT_EQ(lane->latched, 1);
  EXPECT_EQ(wait(ops.withdraw()), util::fail("Quotes may still be live: Retry withdraw."));
  // The same adapter now succeeds, so it asks the lane anew at each call and keeps no earlier
  // answer.
  lane->quiesced = {};
  EXPECT_TRUE(wait(ops.withdraw()));
  EXPECT_EQ(ops.persist_override(), util::fail("Could not persist withdrawal warning"));
  EXPECT_EQ(ops.last_expiry(), "10:00:00 UTC");

  auto partial = std::make_shared<LatchOnlyLane>();
  // Replaces the lane under the existing adapter, which must reach the new one. A lane is present
  // but cannot withdraw, persist or wait, so each of these has to fail: success would claim that
  // quotes were withdrawn when nothing was done.
  control->lifecycle().set(partial);
  EXPECT_FALSE(wait(ops.withdraw()));
  EXPECT_FALSE(ops.persist_override());
  EXPECT_FALSE(wait(ops.wait_idle()));
}

}  // namespace
}  // namespace lane_b::make::shutdown
