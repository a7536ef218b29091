/*
 * Runs the core's commands against in-memory fakes and checks three results of each: the reply,
 * the snapshots pushed to the page and the calls that reached the exchange. A Bench owns one core
 * behind its lock. Most commands block the test thread until they reply, while a sign-in can be
 * left running as a task, so that a test can act during its browser step. Pushes may arrive off
 * the test thread, so they are recorded under a mutex and read through helpers that take it. A
 * test waits until the browser step has begun before it approves or cancels it.
 */
#include "lib/commands/core_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/support/fakes.hpp"
#include "lib/support/browser_auth.hpp"

namespace lib::commands {
namespace {

using nlohmann::json;
using Kind = CoreAction::Kind;
using core_test::key;
using lib_test::BrowserAuth;

// The core over fakes, behind its lock, with the page's side of "exchange-snapshot" recorded.
struct Bench {
  Bench() {
    // The stores belong to the core, but their state stays shared with the bench through `keys`
    // and `marker`. A test can so plant a key before a command and look at what is left after it.
    auto core = std::make_unique<core::Core>(
        auth, std::make_unique<core_test::MemoryKeyStore>(keys),
        std::make_unique<core_test::MemorySignOutIntent>(marker), exchange, "My laptop", clock);
    shared = std::make_shared<core::LockedCore>(std::move(core));
    // The snapshot is recorded before the failure is returned, so a failed push still counts in
    // push_count.
    push = [this](const core::AppSnapshot& snapshot) -> util::Status {
      const std::lock_guard lock(mutex);
      pushed.push_back(snapshot);
      if (push_fails) return util::fail("The window is closed; the page cannot be updated.");
      return {};
    };
  }

  // Blocks the calling thread until the task ends. A sign-in that waits for the browser must go
  // through start_sign_in instead, or nobody would be left to approve it.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  Outcome run_dispatch(Kind kind) { return run(dispatch(*shared, agent.get(), kind, push)); }

  // Starts "sign_in" as its own task; its reply arrives through the future.
  std::future<Outcome> start_sign_in() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its state as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    tasks.push_back(runtime.spawn([](Bench* self, std::shared_ptr<std::promise<Outcome>> out)
                                      -> boost::asio::awaitable<void> {
      out->set_value(co_await dispatch(*self->shared, self->agent.get(), Kind::sign_in, self->push));
    }(this, promise)));
    return future;
  }

  // Signs in through the command, the browser approving with `issued`.
  void sign_in_with(keychain::DeviceKey issued) {
    // The ASSERTs below leave only this helper: after a failure here the calling test still goes
    // on.
    auto reply = start_sign_in();
    ASSERT_TRUE(auth->wait_for_browser(1));
    auth->decide(std::move(issued));
    ASSERT_TRUE(reply.get()) << "sign-in refused";
    // Drops the sign-in's own pushes, so the test that follows counts from zero.
    clear_pushes();
  }

  std::size_t push_count() {
    const std::lock_guard lock(mutex);
    return pushed.size();
  }
  // Returns a copy made under the lock, because a later push may move the vector's elements. An
  // index past the end throws.
  core::AppSnapshot push_at(std::size_t i) {
    const std::lock_guard lock(mutex);
    return pushed.at(i);
  }
  void clear_pushes() {
    const std::lock_guard lock(mutex);
    pushed.clear();
  }

  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  std::shared_ptr<core_test::FakeExchange> exchange = std::make_shared<core_test::FakeExchange>();
  std::shared_ptr<BrowserAuth> auth = std::make_shared<BrowserAuth>();
  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  std::shared_ptr<agent::AgentControl> agent = agent::AgentControl::create();
  std::shared_ptr<core::LockedCore> shared;
  std::mutex mutex;
  std::vector<core::AppSnapshot> pushed;
  std::atomic<bool> push_fails{false};
  PushSnapshot push;
  // Declared last and so destroyed first, before the core, the push callback and the runtime that
  // the tasks use.
  std::vector<util::async::Task> tasks;
};

// The bench is a base, so tests use its members directly. Tables that need a fresh core for each
// row build a Bench of their own.
class CoreCommands : public ::testing::Test, public Bench {};

TEST_F(CoreCommands, SignInPushesThePendingStateThenTheEndAndRepliesTheSnapshot) {
  auto reply = start_sign_in();
  ASSERT_TRUE(auth->wait_for_browser(1));
  // While the browser waits, the core is free: get_snapshot answers at once, showing the sign-in.
  const Outcome meanwhile = run(get_snapshot_with(*shared));
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ((*meanwhile)["signInPending"], true);
  EXPECT_EQ((*meanwhile)["signedIn"], false);
  // Only the pending state has been pushed so far; get_snapshot adds no push.
  ASSERT_EQ(push_count(), 1u);
  EXPECT_TRUE(push_at(0).sign_in_pending);
  EXPECT_EQ(auth->device_names(), std::vector<std::string>{"My laptop"});

  auth->decide(key("key-1", "acct-1"));
  const Outcome answered = reply.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["signedIn"], true);
  EXPECT_EQ((*answered)["signInPending"], false);
  EXPECT_EQ((*answered)["accountId"], "acct-1");
  ASSERT_EQ(push_count(), 2u);
  EXPECT_TRUE(push_at(1).signed_in);
  // The closing push and the reply carry the same snapshot, so the page ends in one state
  // whichever it reads.
  EXPECT_EQ(json::parse(push_at(1).to_text()), *answered);
  EXPECT_EQ(exchange->calls, (std::vector<std::string>{"connect key-1", "set_quote_assets"}));
}

TEST_F(CoreCommands, SignInThatNeedsNoBrowserStillPushesTwice) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> arrange;
    std::optional<std::string> refusal;  // none: the snapshot is the reply
  };
  const Case cases[] = {
      {"already signed in", [](Bench& t) { t.sign_in_with(key("key-1", "acct-1")); },
       std::nullopt},
      {"a key left in the keyring",
       [](Bench& t) { t.keys->stored = key("key-0", "acct-0"); },
       "Existing device credential needs cleanup. Retry sign-out before signing in."},
      {"the keyring cannot be read",
       [](Bench& t) { t.keys->load_fails = "Could not read device key from the system keyring"; },
       "Could not read device key from the system keyring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    c.arrange(t);
    // Counted after the arranging step, because the first row has already used the browser once:
    // there 1 must stay 1, in the other rows 0 must stay 0.
    const std::size_t browsers = t.auth->device_names().size();
    const Outcome answered = t.run_dispatch(Kind::sign_in);
    EXPECT_EQ(t.push_count(), 2u);
    EXPECT_EQ(t.auth->device_names().size(), browsers);  // the browser was not opened
    if (c.refusal) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), json(*c.refusal));
    } else {
      ASSERT_TRUE(answered);
      EXPECT_EQ((*answered)["signedIn"], true);
    }
  }
}

TEST_F(CoreCommands, CancelDuringTheBrowserStepEndsTheSignIn) {
  for (const bool browser_finishes_anyway : {false, true}) {
    SCOPED_TRACE(browser_finishes_anyway ? "the browser delivers a key after the cancel"
                                         : "the provider ends the attempt");
    Bench t;
    // When true, the cancel itself ends the attempt. When false, the attempt goes on waiting until
    // decide hands over a key, which then arrives too late.
    t.auth->cancel_ends_attempt = !browser_finishes_anyway;
    auto reply = t.start_sign_in();
    ASSERT_TRUE(t.auth->wait_for_browser(1));
    const Outcome cancelled = t.run_dispatch(Kind::cancel_sign_in);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(t.auth->cancels(), 1);
    if (browser_finishes_anyway) t.auth->decide(key("key-7", "acct-1"));
    const Outcome answered = reply.get();
    ASSERT_FALSE(answered);
    // The texts differ only in the full stop, and that tells the two paths apart: with it the
    // attempt was ended by the cancel, without it a key came and was turned down.
    EXPECT_EQ(answered.error(),
              json(browser_finishes_anyway ? "Sign-in cancelled" : "Sign-in cancelled."));
    // The sign-in's closing push came before its reply: first, cancel's, closing.
    ASSERT_EQ(t.push_count(), 3u);
    EXPECT_FALSE(t.push_at(2).sign_in_pending);
    EXPECT_FALSE(t.push_at(2).signed_in);
    EXPECT_FALSE(t.keys->stored.has_value());
    // A key delivered after the cancel is not kept: it is revoked.
    EXPECT_EQ(t.auth->revoked(),
              browser_finishes_anyway ? std::vector<std::string>{"key-7"} : std::vector<std::string>{});
  }
  // Cancel with no sign-in running succeeds too.
  EXPECT_TRUE(run_dispatch(Kind::cancel_sign_in));
}

TEST_F(CoreCommands, StopPausesTheAgentEvenWhenTheCoreRefuses) {
  struct Case {
    Kind kind;
    std::string refusal;
  };
  const Case cases[] = {
      {Kind::stop, "Sign in before stopping sheets"},
      {Kind::resume, "Sign in before resuming"},
      {Kind::reconnect, "Sign in before reconnecting"},
  };
  for (const Case& c : cases) {
    // Read anew for each row, because the stop row raises it. From g it goes to g + 1 on stop,
    // then stays there for resume and reconnect.
    const auto generation = agent->setup_generation();
    const Outcome answered = run_dispatch(c.kind);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), json(c.refusal));
    EXPECT_EQ(agent->setup_generation(), generation + (c.kind == Kind::stop ? 1 : 0));
  }
  EXPECT_EQ(push_count(), 3u);  // each pushed its closing snapshot
  // All three were refused before anything reached the exchange.
  EXPECT_TRUE(exchange->calls.empty());
}

TEST_F(CoreCommands, SignedInActionsReachTheExchangeAndReplyTheSnapshot) {
  sign_in_with(key("key-1", "acct-1"));
  // Forgets the calls of the sign-in, so the list checked below begins with the stop.
  exchange->calls.clear();
  const Outcome stopped = run_dispatch(Kind::stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopped"], true);
  const Outcome resumed = run_dispatch(Kind::resume);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["stopped"], false);
  exchange->reconnect_fails = "Exchange is disconnected";
  const Outcome reconnect = run_dispatch(Kind::reconnect);
  EXPECT_EQ(reconnect.error(), json("Exchange is disconnected"));
  const Outcome signed_out = run_dispatch(Kind::sign_out);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ((*signed_out)["signedIn"], false);
  // Sign-out stops the sheets itself before it disconnects, hence the second cancel_all_sheets.
  // The reconnect is listed although it failed.
  EXPECT_EQ(exchange->calls, (std::vector<std::string>{"cancel_all_sheets", "resume", "reconnect",
                                                       "cancel_all_sheets", "disconnect"}));
  EXPECT_EQ(auth->revoked(), std::vector<std::string>{"key-1"});
  // One closing push for each of the four actions, the failed reconnect included.
  EXPECT_EQ(push_count(), 4u);
}

TEST_F(CoreCommands, AFailureAfterTheKeyWasRevokedAnswersTheCoresNotice) {
  sign_in_with(key("key-1", "acct-1"));
  exchange->reconnect_fails = "Exchange is disconnected";
  // Two failures are now in place: the reconnect's own text and a revoked key. The reply must give
  // the notice about the key, since that is what the user has to act on.
  exchange->change([](exchange::ExchangeSnapshot& s) {
    s.credential_error = exchange::CredentialError::key_revoked;
  });
  const Outcome answered = run_dispatch(Kind::reconnect);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(),
            json("This device was disconnected from your account (key revoked). Sign in again."));
  EXPECT_FALSE(keys->stored.has_value());
  // get_snapshot afterwards: the same state, nothing pushed.
  const std::size_t pushes = push_count();
  const Outcome snapshot = run(get_snapshot_with(*shared));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["signedIn"], false);
  EXPECT_EQ(push_count(), pushes);
}

TEST_F(CoreCommands, AFailedClosingPushAnswersCouldNotUpdateScreenAfterTheActionTookEffect) {
  sign_in_with(key("key-1", "acct-1"));
  // Set only after the sign-in, whose own pushes would fail otherwise.
  push_fails = true;
  const Outcome stopped = run_dispatch(Kind::stop);
  EXPECT_EQ(stopped.error(), json("Could not update screen"));
  // get_snapshot takes no push callback, so it still answers and can show that the stop was
  // carried out.
  const Outcome snapshot = run(get_snapshot_with(*shared));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["stopped"], true);
  // set_quote_assets: the failed push outranks the operation's own refusal.
  const Outcome assets = run(set_quote_assets_with(*shared, {"btc"}, push));
  EXPECT_EQ(assets.error(), json("Could not update screen"));
}

TEST_F(CoreCommands, SetQuoteAssetsPushesUnderTheLockAndAnswersItsRefusal) {
  // 1 << 20 is 1,048,576 characters: an oversized symbol must get the ordinary refusal.
  const std::string long_symbol(1 << 20, 'A');
  struct Case {
    std::vector<std::string> assets;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {{"BTC", "ETH"}, std::nullopt},
      {{"BTC", "eth"}, "Unknown quote asset"},
      {{""}, "Unknown quote asset"},
      {{long_symbol}, "Unknown quote asset"},
      {{}, std::nullopt},
  };
  // Follows the list the core should hold. It starts as the core's own list, becomes BTC and ETH
  // after the first row, stays so through the three refusals and ends empty, since an empty list
  // is accepted.
  std::vector<std::string> stored = shared->core->quote_assets();
  for (const Case& c : cases) {
    clear_pushes();
    const Outcome answered = run(set_quote_assets_with(*shared, c.assets, push));
    // One push for each row, whether the list was accepted or refused.
    EXPECT_EQ(push_count(), 1u);
    if (c.refusal) {
      EXPECT_EQ(answered.error(), json(*c.refusal));
    } else {
      ASSERT_TRUE(answered);
      stored = c.assets;
    }
    EXPECT_EQ(shared->core->quote_assets(), stored);  // a refused list changes nothing
  }
}

}  // namespace
}  // namespace lib::commands
