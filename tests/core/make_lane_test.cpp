// The core's steps on the Make lane: binding at account preparation (a withdrawal a previous run
// left unconfirmed keeps everything stopped), the withdrawal on STOP and sign-out, the binding
// cleared when the sign-out completes or the exchange refuses the credential, and what the
// application snapshot shows of a pending withdrawal.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_control.hpp"
#include "agent/rfq/pool.hpp"
#include "core/support/fakes.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/support/temp_dir.hpp"

namespace core_test::make_lane_test {
namespace {

using lane_b::make::Session;
using lane_b::make::types::Flavor;

constexpr std::string_view kRetryWithdraw = "Quotes may still be live: Retry withdraw.";

// The core over fakes with a Make session whose gateway points at a port nobody listens on: the
// lane binds, but nothing it sends reaches an exchange.
class MakeLane : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<Session>(
        Session::with_gateway(dir.path() / "lane-b-make", "http://127.0.0.1:1").value());
    h.core->set_make_session(session, h.runtime);
    h.core->set_agent_control(control);
    session->attach_agent(*control);
  }

  bool bound() {
    const std::lock_guard lock(session->shared().wire_mutex);
    return session->shared().wire.has_value();
  }
  // The withdrawal-pending marker a previous run left for the account.
  void leave_marker() {
    const auto path = session->marker("acct-1", Flavor::real);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "";
  }

  Harness h;
  util_test::TempDir dir;
  std::shared_ptr<Session> session;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
};

TEST_F(MakeLane, PreparingTheAccountBindsTheLaneLatchedWithThePoolPaused) {
  const std::uint64_t epoch = session->epoch();
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  EXPECT_TRUE(bound());
  EXPECT_GT(session->epoch(), epoch);
  ASSERT_TRUE(control->pool());
  EXPECT_TRUE(control->pool()->snapshot().paused);
  EXPECT_FALSE(h.core->stopped());
}

TEST_F(MakeLane, AWithdrawalLeftUnconfirmedStopsEverythingAndStaysTheNotice) {
  leave_marker();
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // The sign-in ends by clearing `stopped` and the agent's pause; the preparation before it had
  // set both.
  EXPECT_FALSE(control->current_settings().paused);
  const auto warning = session->warning();
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with(kRetryWithdraw));
  h.core->follow();  // the closing step of the sign-in command
  const auto snapshot = h.core->snapshot();
  EXPECT_EQ(snapshot.startup_error, warning);

  // A restore with the marker: prepared, stopped, the agent paused.
  EXPECT_TRUE(h.core->prepare_account(key("key-1", "acct-1")));
  EXPECT_TRUE(h.core->stopped());
  EXPECT_TRUE(control->current_settings().paused);
}

TEST_F(MakeLane, APendingWithdrawalReplacesTheExchangeNotice) {
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.notice = "Connected."; });
  {
    const std::lock_guard lock(session->shared().runtime_mutex);
    session->shared().runtime.withdrawal_unconfirmed = true;
  }
  EXPECT_EQ(h.core->snapshot().market.notice, std::optional<std::string>(kRetryWithdraw));
}

TEST_F(MakeLane, AWithdrawalThatFailsFailsStopAndSignOutWhichKeepTheCredential) {
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  leave_marker();  // quotes may be live: the withdrawal must reach the exchange

  const auto stopped = h.run(h.core->stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kRetryWithdraw);
  EXPECT_EQ(h.core->startup_error(), std::optional<std::string>(kRetryWithdraw));
  EXPECT_TRUE(h.core->stopped());

  const auto signed_out = h.run(h.core->sign_out());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), kRetryWithdraw);
  EXPECT_TRUE(h.core->signed_in());
  EXPECT_TRUE(bound());
  EXPECT_TRUE(h.keys->stored.has_value());
}

TEST_F(MakeLane, StopAndSignOutLatchTheLaneAndACompletedSignOutUnbindsIt) {
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  std::uint64_t epoch = session->epoch();
  ASSERT_TRUE(h.run(h.core->stop()));
  EXPECT_GT(session->epoch(), epoch);

  epoch = session->epoch();
  ASSERT_TRUE(h.run(h.core->sign_out()));
  EXPECT_GT(session->epoch(), epoch);
  EXPECT_FALSE(bound());
}

TEST_F(MakeLane, ARefusedCredentialUnbindsTheLane) {
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  ASSERT_TRUE(bound());
  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.credential_error = exchange::CredentialError::key_revoked; });
  h.run(h.core->sync_exchange_state());
  EXPECT_FALSE(bound());
}

}  // namespace
}  // namespace core_test::make_lane_test
