// The core's steps on an attached agent control: pausing it whenever quoting stops, letting it
// run again after a completed sign-in, the enabled flag the follow step sets, the sheet changes of
// agent runs, merged into the snapshot's history and forgotten with the account, and the control
// handed on with a Take admission.

#include <gtest/gtest.h>

#include <functional>

#include "agent/agent_control.hpp"
#include "core/support/fakes.hpp"

namespace core_test::agent_steps_test {
namespace {

class AgentSteps : public ::testing::Test {
 protected:
  void SetUp() override { h.core->set_agent_control(control); }

  bool paused() const { return control->current_settings().paused; }
  bool enabled() const { return control->current_settings().enabled; }
  void sign_in(std::string account = "acct-1") {
    ASSERT_TRUE(h.sign_in(key("key-1", std::move(account))));
  }

  Harness h;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
};

TEST_F(AgentSteps, ACompletedSignInLetsThePausedAgentRunAgain) {
  control->pause();
  ASSERT_TRUE(paused());
  // A sign-in that fails leaves it paused.
  h.exchange->connect_fails = "Exchange unreachable";
  EXPECT_FALSE(h.sign_in(key("key-1", "acct-1")));
  EXPECT_TRUE(paused());
  h.exchange->connect_fails.reset();
  sign_in();
  EXPECT_FALSE(paused());
}

struct Stopping {
  std::string name;
  std::function<void(Harness&)> act;
  bool disables = false;
};

class AgentPausedBy : public AgentSteps, public ::testing::WithParamInterface<Stopping> {};

TEST_P(AgentPausedBy, EveryStopOfQuoting) {
  sign_in();
  ASSERT_FALSE(paused());
  h.core->follow();
  ASSERT_TRUE(enabled());
  GetParam().act(h);
  EXPECT_TRUE(paused());
  EXPECT_EQ(enabled(), !GetParam().disables);
}

INSTANTIATE_TEST_SUITE_P(
    Core, AgentPausedBy,
    ::testing::Values(
        Stopping{"Stop", [](Harness& h) { ASSERT_TRUE(h.run(h.core->stop())); }},
        Stopping{"SignOut", [](Harness& h) { ASSERT_TRUE(h.run(h.core->sign_out())); }},
        Stopping{"ManualReconnect",
                 [](Harness& h) {
                   h.exchange->change([](auto& s) { s.manual_reconnect = true; });
                   h.run(h.core->sync_exchange_state());
                 }},
        Stopping{"RejectedCredential",
                 [](Harness& h) {
                   h.exchange->change(
                       [](auto& s) { s.credential_error = exchange::CredentialError::key_revoked; });
                   h.run(h.core->sync_exchange_state());
                 }},
        Stopping{"Shutdown", [](Harness& h) { h.run(h.core->shutdown()); }},
        Stopping{"UpdateInstallation",
                 [](Harness& h) { ASSERT_TRUE(h.core->begin_update_installation()); }, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AgentSteps, ASignOutRefusedForASignInInFlightLeavesTheAgentRunning) {
  sign_in();
  ASSERT_TRUE(h.run(h.core->sign_out()));
  control->change([](agent::Settings& s) { s.paused = false; });
  ASSERT_TRUE(h.core->begin_sign_in());
  EXPECT_FALSE(h.run(h.core->sign_out()));
  EXPECT_FALSE(paused());
}

TEST_F(AgentSteps, TheFollowStepEnablesTheAgentOnlyWhileSignedInRunningAndClean) {
  h.core->follow();
  EXPECT_FALSE(enabled());  // signed out
  sign_in();
  h.core->follow();
  EXPECT_TRUE(enabled());
  ASSERT_TRUE(h.run(h.core->stop()));
  h.core->follow();
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(h.run(h.core->resume_guarded(std::nullopt)));
  h.core->follow();
  EXPECT_TRUE(enabled());
  EXPECT_FALSE(paused());
  ASSERT_TRUE(h.core->begin_update_installation());
  h.core->follow();
  EXPECT_FALSE(enabled());
}

// Exchange history entries sent at 1 … n ms, newest first as the exchange lists them.
std::vector<exchange::History> exchange_rows(std::uint64_t n) {
  std::vector<exchange::History> rows;
  for (std::uint64_t sent = n; sent >= 1; --sent) {
    rows.push_back(
        exchange::History{sent, sent, "laptop", "key-1", std::nullopt, "edge", "No reason supplied"});
  }
  return rows;
}

TEST_F(AgentSteps, AgentSheetChangesJoinTheHistoryNewestFirstUpTo200) {
  sign_in();
  h.exchange->change([](auto& s) { s.history.set(exchange_rows(150)); });
  for (int i = 0; i < 80; ++i) control->record("BTCUSDT edge", "agent " + std::to_string(i));

  const auto market = h.core->snapshot().market;
  ASSERT_EQ(market.history->size(), 200u);
  // The agent's 80 (sent now) first, newest first, then the exchange's 120 newest.
  EXPECT_EQ(market.history->front().reason, "agent 79");
  EXPECT_EQ(market.history->at(79).reason, "agent 0");
  EXPECT_EQ(market.history->at(80).sent_at, 150u);
  EXPECT_EQ(market.history->back().sent_at, 31u);
  for (std::size_t i = 1; i < market.history->size(); ++i) {
    EXPECT_GE(market.history->at(i - 1).sent_at, market.history->at(i).sent_at);
  }
  EXPECT_EQ(*market.confirmed_sheet_history, exchange_rows(150));
  // The exchange's own snapshot is left as it was.
  EXPECT_EQ(h.exchange->published.borrow()->history->size(), 150u);
}

TEST_F(AgentSteps, WithoutAgentEntriesTheHistoryIsTheExchanges) {
  sign_in();
  h.exchange->change([](auto& s) { s.history.set(exchange_rows(3)); });
  EXPECT_EQ(*h.core->snapshot().market.history, exchange_rows(3));
}

TEST_F(AgentSteps, TheRecordedHistoryIsForgottenWithTheAccount) {
  sign_in("acct-1");
  control->record("BTCUSDT edge", "first");
  {
    const std::lock_guard lock(control->status_mutex());
    control->status().last_result = "Done";
  }
  // The same account prepared again keeps both.
  ASSERT_TRUE(h.core->prepare_account(key("key-1", "acct-1")));
  EXPECT_EQ(control->history().size(), 1u);
  // A completed sign-out forgets the history; the status stays.
  ASSERT_TRUE(h.run(h.core->sign_out()));
  EXPECT_TRUE(control->history().empty());
  {
    const std::lock_guard lock(control->status_mutex());
    EXPECT_EQ(control->status().last_result, "Done");
  }
  // Another account forgets both.
  control->record("BTCUSDT edge", "second");
  ASSERT_TRUE(h.core->prepare_account(key("key-2", "acct-2")));
  EXPECT_TRUE(control->history().empty());
  const std::lock_guard lock(control->status_mutex());
  EXPECT_FALSE(control->status().last_result);
}

TEST_F(AgentSteps, ASignOutThatStopsShortKeepsTheRecordedHistory) {
  sign_in();
  control->record("BTCUSDT edge", "kept");
  h.keys->delete_fails = "Could not delete device key from the system keyring";
  EXPECT_FALSE(h.run(h.core->sign_out()));
  EXPECT_EQ(control->history().size(), 1u);
  EXPECT_TRUE(paused());
}

TEST_F(AgentSteps, TheTakeAdmissionCarriesTheAgentControl) {
  sign_in();
  const auto admitted = h.core->admit_take_inner(false, true);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->agent, control);
}

}  // namespace
}  // namespace core_test::agent_steps_test
