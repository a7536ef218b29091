/*
 * Runs the Make page's commands and its snapshot loop against a core built on fakes, and checks
 * both what is replied and what is pushed. The tests enter at three depths: the action coroutine
 * called directly, the loop spawned on the runtime beside it, and a JSON call sent through the
 * dispatcher. Command and loop share one session, whose record of the last pushed snapshot decides
 * whether another push is due, so the tests count pushes exactly. Loop time comes from a manual
 * clock and passes only when a test moves it.
 */
#include "lib/commands/make_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "core/support/fakes.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/exchange_risk_commands.hpp"
#include "lib/loops.hpp"
#include "lib/support/loop_driving.hpp"
#include "platform/shell/app.hpp"
#include "support/promised_reply.hpp"
#include "util/json/json.hpp"

namespace lib::commands::make_commands_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using core_test::key;
namespace types = lane_b::make::types;

// The core over fakes signed in to "acct-1" behind its lock, a Make session without a gateway in
// a fresh folder, and the pushed Make snapshots recorded.
class MakeCommands : public ::testing::Test, public core_test::CoreFakes {
 protected:
  // Sign-in is finished on the bare core, before the core is moved behind its lock. `mkdtemp`
  // writes the folder's name over the X's in place, so the pattern has to be a writable array. The
  // recorder locks because pushes arrive from the runtime's workers while the test thread reads
  // the count.
  MakeCommands() {
    char pattern[] = "/tmp/make-commands-XXXXXX";
    folder = ::mkdtemp(pattern);
    auto made = core_on(clock);
    EXPECT_TRUE(made->begin_sign_in());
    EXPECT_TRUE(runtime.block_on(made->finish_sign_in(key("key-1", "acct-1"))));
    shared = std::make_shared<core::LockedCore>(std::move(made));
    session = std::make_shared<lane_b::make::Session>(lane_b::make::Session::create(folder / "lane-b-make"));
    session->with_monotonic_clock(clock);
    session->attach_agent(*control);
    push = [this](const types::MakeSnapshot& snapshot) {
      const std::lock_guard lock(mutex);
      pushed.push_back(snapshot);
    };
  }
  ~MakeCommands() override { std::filesystem::remove_all(folder); }

  // Blocks the test thread until the command has finished, so its pushes can be counted straight
  // afterwards without waiting. The account named is the one the constructor signed in.
  Outcome act(types::Input input) {
    return runtime.block_on(
        make_action_with(runtime, session, shared, control, types::Request{"acct-1", std::move(input)}, push));
  }
  std::size_t push_count() {
    const std::lock_guard lock(mutex);
    return pushed.size();
  }
  static bool eventually(const std::function<bool()>& done) { return lib_test::eventually(done); }
  void seconds(int n) { lib_test::tick_seconds(clock, n); }

  // Declared before the runtime and so destroyed after it: tasks on the workers may still be
  // asleep on this clock.
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  std::filesystem::path folder;
  std::shared_ptr<core::LockedCore> shared;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  std::shared_ptr<lane_b::make::Session> session;
  std::mutex mutex;
  std::vector<types::MakeSnapshot> pushed;
  PushMakeSnapshot push;
};

TEST_F(MakeCommands, ASnapshotIsPushedOnceBeforeItsReplyAndARefusalRejectsWithItsRecord) {
  const auto first = act(types::Snapshot{});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(push_count(), 1u);
  EXPECT_EQ(util::json::to_value(pushed.back()), *first);

  const auto same = act(types::Snapshot{});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(push_count(), 1u);

  const auto revision = first->at("revision").get<std::uint64_t>();
  // Any number but the current revision is stale; at revision 3 this would send 10. The refusal
  // leaves the revision as it was, which is why the staging below can still use the same value.
  const auto refused = act(types::Reset{revision + 7});
  ASSERT_FALSE(refused);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(refused.error(),
            (json{{"code", "staleRevision"}, {"message", "Make changed. Refresh before applying this action."}}));
  EXPECT_EQ(push_count(), 1u);

  // A change is pushed, once.
  const auto staged = act(types::StageSettings{revision, types::MakeSettings{}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(push_count(), 2u);
  EXPECT_EQ(util::json::to_value(pushed.back()), *staged);
}

TEST_F(MakeCommands, TheSnapshotLoopPushesOnlyAChangedSnapshot) {
  util::async::Task loop = runtime.spawn(make_snapshot_loop(shared, control, session, runtime, push, clock));
  ASSERT_TRUE(eventually([&] { return push_count() == 1; }));
  seconds(5);
  EXPECT_EQ(push_count(), 1u);

  // The command pushes its reply; the loop then pushes its own view of the change (decorated by
  // the observation step) once, and nothing while it stays the same.
  const auto staged = act(types::StageSettings{pushed.back().revision, types::MakeSettings{}});
  ASSERT_TRUE(staged) << staged.error();
  // One push from the loop and one from the command. The clock stands still here, so the sleeping
  // loop cannot add its own yet.
  EXPECT_EQ(push_count(), 2u);
  seconds(1);
  ASSERT_TRUE(eventually([&] { return push_count() == 3; }));
  // Index 1 is the command's push and the last is the loop's. Their revisions match although both
  // were pushed, so an equal revision alone does not hold a push back.
  EXPECT_EQ(pushed.back().revision, pushed[1].revision);
  seconds(5);
  EXPECT_EQ(push_count(), 3u);

  // Both share one digest: what the loop pushed last is not new to the command's side either.
  EXPECT_FALSE(session->event_changed(pushed.back()));

  // The loop ends once the core is gone.
  shared.reset();
  // Asleep on the manual clock, the loop notices the missing core only when a tick wakes it. It
  // must not own the core itself, or the reset would not release it.
  seconds(2);
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
}

TEST_F(MakeCommands, TheDispatcherFindsTheRegisteredSessionAndRepliesWithTheSnapshotOrTheErrorRecord) {
  Dispatcher dispatcher(runtime);
  register_core_commands(dispatcher);
  register_exchange_risk_commands(dispatcher);
  register_make_commands(dispatcher);
  // Answers whether the agent is present by asking the registry for its type, which holds once
  // `control` is managed below.
  dispatcher.set_lookup(Shared::Agent, [](const platform::shell::StateRegistry& registry, std::string_view) {
    return registry.try_get<agent::AgentControl>() != nullptr;
  });
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
  app.state().manage(session);
  app.state().manage(shared);
  app.state().manage(control);

  // The future is taken before the call is handed over, and `get` then waits for the reply. A true
  // result from `handle` says only that the command was accepted for running; whether it succeeded
  // is the first half of the returned pair.
  const auto invoke = [&](json input) {
    auto reply = std::make_shared<test_support::PromisedReply>();
    auto answer = reply->answer();
    json args{{"request", {{"accountId", "acct-1"}, {"input", std::move(input)}}}};
    EXPECT_TRUE(dispatcher.handle(app, {"make_action", std::make_shared<const json>(std::move(args)), reply}));
    return answer.get();
  };
  const auto [resolved, snapshot] = invoke({{"action", "snapshot"}});
  ASSERT_TRUE(resolved) << snapshot;
  EXPECT_EQ(snapshot.at("accountId"), "acct-1");
  const auto [accepted, refusal] = invoke({{"action", "reset"}, {"expectedRevision", 999}});
  EXPECT_FALSE(accepted);
  EXPECT_EQ(refusal, (json{{"code", "staleRevision"}, {"message", "Make changed. Refresh before applying this action."}}));
}

}  // namespace
}  // namespace lib::commands::make_commands_test
