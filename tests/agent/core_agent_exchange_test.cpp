/*
 * Runs the agent's exchange adapter over a real core with fake surroundings, and checks when it
 * hands out a snapshot and why it refuses a proposal. Adapter prepares the core through a harness
 * and then moves it behind a lock, which a test can hold to make a call wait. A submit carries a
 * RunScope stamped with the current settings generation, so ending the run and changing the
 * agent's settings are separate grounds for refusal. The fake exchange records what it is sent,
 * which shows that a refused proposal went nowhere.
 */
#include "agent/adapter/core_agent_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "agent/agent_control.hpp"
#include "agent/run_scope.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "util/json/json.hpp"
#include "util/support/coroutines.hpp"

namespace {

using agent::adapter::CoreAgentExchange;
using core_test::Harness;
using core_test::key;

// Account data that the core's snapshot shows only while signed in.
void with_account_data(exchange::ExchangeSnapshot& s) {
  s.sheets.push_back(exchange::Sheet{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.01, 3, std::nullopt});
  s.account = exchange::Account{"10", "1", "0", "0", std::nullopt};
  // The same id as the key that signed_in uses.
  s.device_key_id = "key-1";
}

// A real core over the core tests' fakes, put behind its lock as the set-up step does once it has
// been restored, and the adapter over it.
struct Adapter {
  // An empty function is allowed and leaves the core fresh and signed out.
  explicit Adapter(const std::function<void(Harness&)>& before = {})
      : locked(restored(h, before)), exchange(locked, control) {}

  static std::shared_ptr<core::LockedCore> restored(Harness& h,
                                                    const std::function<void(Harness&)>& before) {
    // The account data goes in first, so it is there when the callback signs in. The callback must
    // also do all its work on h.core, because the next step moves the core away and h.core can't
    // be used after that.
    h.exchange->change(with_account_data);
    if (before) before(h);
    return std::make_shared<core::LockedCore>(std::move(h.core));
  }

  util::Result<exchange::ExchangeSnapshot> snapshot() { return h.run(exchange.snapshot()); }

  // The settings generation a run started now would carry.
  std::uint64_t exchange_generation() const { return control->current_settings().generation; }

  // Declared first because the initialiser of locked takes the core out of it. Members are
  // destroyed in reverse order, so the harness also outlasts the adapter.
  Harness h;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  std::shared_ptr<core::LockedCore> locked;
  CoreAgentExchange exchange;
};

// The refusal's sentence; "accepted" when the proposal was accepted.
std::string refusal(const util::Result<agent::adapter::SubmitResult>& sent) {
  return sent ? std::string("accepted") : sent.error();
}

// A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
// and the caller carries on.
void signed_in(Harness& h) { ASSERT_TRUE(h.sign_in(key("key-1", "acct-1"))); }

TEST(CoreAgentExchange, SnapshotIsTheCoresMarketOnlyWhileSignedInRunningAndClean) {
  // Each state function runs before the core goes behind its lock. The states combine being signed
  // in with being stopped, updating or waiting for cleanup, and any one of those three makes the
  // snapshot unreadable.
  const struct {
    const char* name;
    std::function<void(Harness&)> state;
    bool readable;
  } cases[] = {
      {"fresh core", {}, false},
      {"signed in", signed_in, true},
      {"restored from the stored key",
       [](Harness& h) {
         // No sign_in call here: restore alone must get from the stored key to a signed-in core.
         h.keys->stored = key("key-1", "acct-1");
         h.run(h.core->restore());
         ASSERT_TRUE(h.core->signed_in());
       },
       true},
      {"stopped",
       [](Harness& h) {
         signed_in(h);
         ASSERT_TRUE(h.run(h.core->stop()));
       },
       false},
      {"stopped, then resumed",
       [](Harness& h) {
         signed_in(h);
         ASSERT_TRUE(h.run(h.core->stop()));
         ASSERT_TRUE(h.run(h.core->resume_guarded(std::nullopt)));
       },
       true},
      {"update being installed",
       [](Harness& h) {
         signed_in(h);
         ASSERT_TRUE(h.core->begin_update_installation());
       },
       false},
      {"key revoked, cleanup pending",
       [](Harness& h) {
         signed_in(h);
         // Set before the sync, so that removing the revoked key fails and the core is left with
         // its cleanup pending.
         h.keys->delete_fails = "Could not delete device key from the system keyring";
         h.exchange->change([](auto& s) { s.credential_error = exchange::CredentialError::key_revoked; });
         h.run(h.core->sync_exchange_state());
         ASSERT_TRUE(h.core->credential_cleanup_pending());
       },
       false},
      {"restore found an unreadable sign-out marker",
       [](Harness& h) {
         h.keys->stored = key("key-1", "acct-1");
         // The stored key is good, yet an unreadable marker is enough to leave cleanup pending and
         // keep the snapshot closed.
         h.marker->read_fails = "Could not read the sign-out marker";
         h.run(h.core->restore());
         ASSERT_TRUE(h.core->credential_cleanup_pending());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter a(c.state);
    const auto read = a.snapshot();
    if (!c.readable) {
      // One sentence covers all the unreadable states, so a caller can't tell them apart.
      EXPECT_EQ(read.error(), "Agent is paused or signed out");
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // What the core itself shows under its lock, account data included.
    EXPECT_EQ(read->to_text(), a.locked->core->snapshot().market.to_text());
    EXPECT_EQ(read->sheets.size(), 1u);
    EXPECT_EQ(read->device_key_id, "key-1");
  }
}

TEST(CoreAgentExchange, SnapshotWaitsForTheCoreLockAndGivesItBack) {
  Adapter a(signed_in);
  boost::asio::io_context context;
  std::optional<util::Result<exchange::ExchangeSnapshot>> read;
  auto held = a.locked->mutex.try_lock();
  ASSERT_TRUE(held);
  // Started on a context that the test drives by hand, because the call can't finish while the
  // test holds the lock.
  util_test::Started task(context, util_test::store(a.exchange.snapshot(), &read));
  util_test::settle(context);
  EXPECT_FALSE(task.outcome().done);

  held->unlock();
  util_test::settle(context);
  ASSERT_TRUE(task.outcome().succeeded());
  ASSERT_TRUE(read && *read);
  // Succeeds only if the finished call has released the lock it waited for.
  EXPECT_TRUE(a.locked->mutex.try_lock());
}

TEST(CoreAgentExchange, OnceTheCoreIsGoneEveryCallSaysAppIsClosing) {
  Adapter a(signed_in);
  // The core was moved out of the harness, so locked is its one owner here. If the adapter held a
  // second shared_ptr, the core would survive the reset.
  const std::weak_ptr<core::LockedCore> watched = a.locked;
  a.locked.reset();
  EXPECT_TRUE(watched.expired());  // the adapter kept nothing alive
  EXPECT_EQ(a.snapshot().error(), "App is closing");
  const agent::run_scope::RunScope scope(a.exchange_generation());
  EXPECT_EQ(refusal(a.h.run(a.exchange.submit(agent::proposal::Proposal{}, scope))), "App is closing");
}

agent::proposal::Proposal wider_edge() {
  agent::proposal::Proposal proposal;
  // Touches one value of the symbol for which the fake exchange has a sheet.
  proposal.assets["BTCUSDT"].edge = 0.02;
  proposal.reason = "Wider edge";
  return proposal;
}

// A run that has already ended sends nothing and never waits for the core: its lock is held
// elsewhere throughout.
TEST(CoreAgentExchange, SubmitOfAnEndedRunTouchesNeitherTheCoreNorTheExchange) {
  Adapter a(signed_in);
  // Signing in may already have made calls, so the comparison is with this count and not with
  // zero.
  const auto calls = a.h.exchange->calls;
  // Held until the test ends. A submit that tried to take the lock could not return, so getting an
  // answer at all shows that the run is checked first.
  auto held = a.locked->mutex.try_lock();
  ASSERT_TRUE(held);
  const agent::run_scope::RunScope scope(a.exchange_generation());
  scope.revoke();
  const auto sent = a.h.run(a.exchange.submit(wider_edge(), scope));
  EXPECT_EQ(refusal(sent), "Agent run has ended");
  EXPECT_EQ(a.h.exchange->calls, calls);
  EXPECT_TRUE(a.h.exchange->partial_updates.empty());
}

// Revoked while waiting for the core lock: the wait ends at once, and the lock, once given back
// by its holder, is free again.
TEST(CoreAgentExchange, SubmitWaitingForTheCoreEndsWhenItsRunEnds) {
  Adapter a(signed_in);
  boost::asio::io_context context;
  std::optional<util::Result<agent::adapter::SubmitResult>> sent;
  auto held = a.locked->mutex.try_lock();
  ASSERT_TRUE(held);
  const agent::run_scope::RunScope scope(a.exchange_generation());
  util_test::Started task(context, util_test::store(a.exchange.submit(wider_edge(), scope), &sent));
  util_test::settle(context);
  // Not done after settling means that it is waiting for the lock, which is where the revocation
  // has to reach it.
  EXPECT_FALSE(task.outcome().done);

  scope.revoke();
  util_test::settle(context);
  ASSERT_TRUE(task.outcome().succeeded());
  ASSERT_TRUE(sent);
  EXPECT_EQ(refusal(*sent), "Agent run has ended");
  held->unlock();
  // An abandoned waiter must not be handed the lock when its holder lets go; if it were, this
  // attempt would fail.
  EXPECT_TRUE(a.locked->mutex.try_lock());
  EXPECT_TRUE(a.h.exchange->partial_updates.empty());
}

// The run's settings generation or the agent's state changed after the run started: refused with
// the core lock given back and nothing sent.
TEST(CoreAgentExchange, SubmitOfAnOutdatedRunIsInvalidated) {
  const struct {
    const char* name;
    std::function<void(agent::AgentControl&)> change;
  } cases[] = {
      {"selection changed", [](agent::AgentControl& c) { c.change([](agent::Settings& s) { s.assets = {"ETHUSDT"}; }); }},
      {"disabled", [](agent::AgentControl& c) { c.set_enabled(false); }},
      {"paused", [](agent::AgentControl& c) { c.pause(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter a(signed_in);
    // Enabled first, so that the change under test is the only reason for a refusal.
    a.control->set_enabled(true);
    // Takes the generation before the change. Created after it, the scope would carry the new
    // generation and the changed selection would go unnoticed.
    const agent::run_scope::RunScope scope(a.exchange_generation());
    c.change(*a.control);
    const auto sent = a.h.run(a.exchange.submit(wider_edge(), scope));
    EXPECT_EQ(refusal(sent), "Run invalidated: agent stopped, selection changed or signed out");
    EXPECT_TRUE(a.locked->mutex.try_lock());
    EXPECT_TRUE(a.h.exchange->partial_updates.empty());
  }
}

TEST(CoreAgentExchange, SubmitWhileSignedOutIsInvalidated) {
  // The agent is enabled and the generation is current, so the missing sign-in alone causes the
  // refusal, in the same words as an outdated run.
  Adapter a;
  a.control->set_enabled(true);
  const agent::run_scope::RunScope scope(a.exchange_generation());
  const auto sent = a.h.run(a.exchange.submit(wider_edge(), scope));
  EXPECT_EQ(refusal(sent), "Run invalidated: agent stopped, selection changed or signed out");
  EXPECT_TRUE(a.h.exchange->partial_updates.empty());
}

TEST(CoreAgentExchange, SubmitResultIsWrittenWithItsFixedMembers) {
  agent::adapter::SubmitResult result;
  // Only this member is set. The names keep the order given, not alphabetical order, and the other
  // four members come from the type itself.
  result.changed = {"ETHUSDT", "BTCUSDT"};
  EXPECT_EQ(util::json::to_text(result),
            R"({"accepted":true,"changed":["ETHUSDT","BTCUSDT"],"mode":"std-v1",)"
            R"("provisional":true,"ttl_s":12})");
}

}  // namespace
