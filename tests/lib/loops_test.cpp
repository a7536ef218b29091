#include "lib/loops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/support/fakes.hpp"
#include "lib/support/loop_driving.hpp"
#include "util/async/runtime.hpp"

namespace lib {
namespace {

using namespace std::chrono_literals;
using core_test::key;

// The core over fakes behind its lock, the loops' pushes recorded, on a manual clock.
class Loops : public ::testing::Test, public core_test::CoreFakes {
 protected:
  Loops() {
    shared = std::make_shared<core::LockedCore>(core_on(clock));
    push = [this](const core::AppSnapshot& snapshot) -> util::Status {
      const std::lock_guard lock(mutex);
      pushed.push_back(snapshot);
      if (push_fails) return util::fail("The window is closed; the page cannot be updated.");
      return {};
    };
  }

  // A sign-in whose key could not be kept: the core holds it for revocation, and the first
  // attempt (made by the sign-in itself) failed.
  void hold_unrevoked_key(std::deque<std::optional<std::string>> answers) {
    auth->revoke_answers = std::move(answers);
    ASSERT_TRUE(shared->core->begin_sign_in());
    shared->core->lifecycle()->cancel_requested = true;
    ASSERT_FALSE(runtime.block_on(shared->core->finish_sign_in(key("key-9", "acct-1"))));
    ASSERT_TRUE(shared->core->holds_cleanup_key());
  }

  std::size_t push_count() {
    const std::lock_guard lock(mutex);
    return pushed.size();
  }
  core::AppSnapshot last_push() {
    const std::lock_guard lock(mutex);
    return pushed.back();
  }

  static bool eventually(const std::function<bool()>& done) { return lib_test::eventually(done); }
  void seconds(int n) { lib_test::tick_seconds(clock, n); }

  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  std::shared_ptr<core::LockedCore> shared;
  std::mutex mutex;
  std::vector<core::AppSnapshot> pushed;
  std::atomic<bool> push_fails{false};
  PushSnapshot push;
};

TEST_F(Loops, CleanupWithNothingHeldPushesNothing) {
  util::async::Task loop = runtime.spawn(credential_cleanup_loop(shared, push, clock));
  seconds(20);
  EXPECT_EQ(push_count(), 0u);
  EXPECT_FALSE(loop.finished());
}

TEST_F(Loops, CleanupRetriesWhenDueAndPushesAfterEachAttempt) {
  hold_unrevoked_key({"offline", "offline", std::nullopt});
  util::async::Task loop = runtime.spawn(credential_cleanup_loop(shared, push, clock));
  seconds(1);  // due 1 s after the first failure
  ASSERT_TRUE(eventually([&] { return auth->revocations == 2; }));
  EXPECT_EQ(push_count(), 1u);
  EXPECT_EQ(last_push().cleanup_key_id, "key-9");
  EXPECT_EQ(last_push().startup_error,
            "Cleanup pending. Server revocation pending for device key key-9. Retrying "
            "automatically; you can also retry sign-out.");
  seconds(1);  // the second failure waits 2 s
  EXPECT_EQ(auth->revoked.size(), 2u);
  seconds(1);
  ASSERT_TRUE(eventually([&] { return auth->revocations == 3; }));
  ASSERT_TRUE(eventually([&] { return push_count() == 2; }));
  EXPECT_EQ(last_push().cleanup_key_id, std::nullopt);
  EXPECT_FALSE(last_push().credential_cleanup_pending);
  EXPECT_EQ(last_push().startup_error, core::kUnusedKeyRevoked);
  EXPECT_EQ(shared->core->lifecycle()->cleanup_warning(), std::nullopt);
  seconds(10);
  EXPECT_EQ(push_count(), 2u);
}

TEST_F(Loops, CleanupDueWhileTheCoreIsBusyWaitsForAFreeTick) {
  hold_unrevoked_key({"offline", std::nullopt});
  auto held = runtime.block_on(shared->mutex.lock());  // a command holds the core
  util::async::Task loop = runtime.spawn(credential_cleanup_loop(shared, push, clock));
  seconds(3);
  EXPECT_EQ(auth->revoked.size(), 1u);
  held.unlock();
  seconds(1);
  ASSERT_TRUE(eventually([&] { return auth->revocations == 2; }));
  EXPECT_TRUE(eventually([&] { return push_count() == 1; }));
}

TEST_F(Loops, WatchPushesEveryChangeAndActsOnceOnARevokedKey) {
  keys->stored = key("key-1", "acct-1");
  exchange->change([](exchange::ExchangeSnapshot& s) { s.manual_reconnect = false; });
  // The value current when the loop's reader is taken is not processed.
  util::async::Task loop =
      runtime.spawn(credential_watch_loop(exchange->subscribe(), shared, push));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(push_count(), 0u);

  exchange->change([](exchange::ExchangeSnapshot& s) { s.manual_reconnect = true; });
  ASSERT_TRUE(eventually([&] { return push_count() == 1; }));
  EXPECT_TRUE(last_push().stopped);
  EXPECT_TRUE(exchange->calls.empty());

  // Decision: a push that fails does not end the loop; the next revoked key is still cleaned up.
  push_fails = true;
  exchange->change([](exchange::ExchangeSnapshot& s) { s.manual_reconnect = false; });
  ASSERT_TRUE(eventually([&] { return push_count() == 2; }));
  push_fails = false;
  for (int i = 0; i < 2; ++i) {
    exchange->change([](exchange::ExchangeSnapshot& s) {
      s.credential_error = exchange::CredentialError::key_revoked;
    });
    ASSERT_TRUE(eventually([&] { return push_count() == 3u + i; }));
  }
  EXPECT_FALSE(keys->stored.has_value());
  EXPECT_EQ(marker->content, std::nullopt);
  EXPECT_EQ(exchange->calls, std::vector<std::string>{"disconnect"});  // one cleanup
  EXPECT_EQ(last_push().startup_error,
            "This device was disconnected from your account (key revoked). Sign in again.");
  EXPECT_FALSE(loop.finished());
}

// The exchange sends its price ticks together, each a change of its own: the loop, woken by the
// first, pushes the burst once with its latest state rather than once a tick.
TEST_F(Loops, WatchPushesABurstOfChangesOnceWithTheLatestState) {
  util::async::Task loop =
      runtime.spawn(credential_watch_loop(exchange->subscribe(), shared, push, clock));
  exchange->change([](exchange::ExchangeSnapshot& s) { s.price_ticks["BTCUSDT"] = "tick 1"; });
  std::this_thread::sleep_for(50ms);  // the loop is awake before the rest of the burst lands
  for (int i = 2; i <= 5; ++i) {
    exchange->change([i](exchange::ExchangeSnapshot& s) {
      s.price_ticks["BTCUSDT"] = "tick " + std::to_string(i);
    });
  }
  EXPECT_EQ(push_count(), 0u);
  // Time moves on until the loop, asleep by then, pushes.
  ASSERT_TRUE(eventually([&] {
    clock.advance(kWatchBurst);
    return push_count() == 1;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(push_count(), 1u);
  EXPECT_EQ(last_push().market.price_ticks.at("BTCUSDT"), "tick 5");

  // A change after the push is pushed in its turn.
  exchange->change([](exchange::ExchangeSnapshot& s) { s.price_ticks["BTCUSDT"] = "tick 6"; });
  ASSERT_TRUE(eventually([&] {
    clock.advance(kWatchBurst);
    return push_count() == 2;
  }));
  EXPECT_EQ(last_push().market.price_ticks.at("BTCUSDT"), "tick 6");
  EXPECT_FALSE(loop.finished());
}

TEST_F(Loops, WatchEndsWhenTheSnapshotChannelCloses) {
  auto channel = std::make_unique<util::async::Watch<exchange::ExchangeSnapshot>>(
      exchange::ExchangeSnapshot{});
  util::async::Task loop = runtime.spawn(credential_watch_loop(channel->subscribe(), shared, push));
  channel->send(exchange::ExchangeSnapshot{});
  ASSERT_TRUE(eventually([&] { return push_count() == 1; }));
  channel.reset();
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
  EXPECT_EQ(push_count(), 1u);
}

}  // namespace
}  // namespace lib
