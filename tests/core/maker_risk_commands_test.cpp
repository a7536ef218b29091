// "recommend_maker_risk" over the core: its checks in order, the exchange's time as the basis, and
// the views' refusals when signed out.

#include <gtest/gtest.h>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "lib/commands/maker_risk_commands.hpp"
#include "support/fakes.hpp"

namespace {

using core_test::Harness;
using core_test::key;

// A state in which a recommendation succeeds; the test then breaks one part at a time. Equity is
// the balance plus the locked collateral: 1000 + 234.5 gives the 1234.500000 expected below.
void live_sheet(exchange::ExchangeSnapshot& s) {
  s.connection = exchange::ConnectionState::connected;
  s.connection_healthy = true;
  s.device_key_id = "key-1";
  s.key_confirmed = true;
  exchange::Account account;
  account.balance = "1000";
  account.locked_collateral = "234.5";
  s.account = account;
  s.catalog_assets = std::vector<assets::AssetInfo>{{"BTCUSDT", "USDT", std::nullopt}};
  exchange::Sheet row;
  row.symbol = "BTCUSDT";
  row.size = 4;
  s.sheets = {row};
  // Pairs an exchange time in milliseconds with the local steady clock reading at which it held,
  // so the current exchange time can be worked out later.
  s.server_clock = exchange::ServerClock{1'700'000'000'000, std::chrono::steady_clock::now()};
}

class RecommendCommand : public ::testing::Test {
 protected:
  RecommendCommand() { h_.exchange->change(live_sheet); }
  // The first call moves the core out of the harness and behind the lock, so later steps reach it
  // through locked_.
  util::Result<maker_risk::Policy> recommend() {
    if (!locked_) locked_ = std::make_unique<core::LockedCore>(std::move(h_.core));
    return h_.run(lib::commands::recommend_maker_risk_with(*locked_, *agent_));
  }
  // Signs in on the core once it is behind its lock.
  void sign_in() {
    // Needs an earlier recommend(): until then locked_ is null.
    ASSERT_TRUE(locked_->core->begin_sign_in());
    ASSERT_TRUE(h_.run(locked_->core->finish_sign_in(key("key-1", "acct-1"))));
  }
  Harness h_;
  std::shared_ptr<agent::AgentControl> agent_ = agent::AgentControl::create();
  std::unique_ptr<core::LockedCore> locked_;
};

TEST_F(RecommendCommand, ChecksInOrder) {
  const std::string kEquity = "Current account equity is unavailable. Reconnect before using Recommended limits.";
  EXPECT_EQ(recommend().error(), kEquity);  // signed out
  sign_in();
  // Puts the full state back after the sign-in, so that the next failure has a single cause.
  h_.exchange->change(live_sheet);

  h_.exchange->change([](auto& s) { s.connection_healthy = false; });
  EXPECT_EQ(recommend().error(), kEquity);
  // An unknown health passes where false was refused: the answer moves on to the missing clock.
  h_.exchange->change([](auto& s) { s.connection_healthy.reset(); s.server_clock.reset(); });
  EXPECT_EQ(recommend().error(), "Current exchange time is unavailable.");
  h_.exchange->change([](auto& s) {
    // A time before the epoch is treated like a missing one.
    s.server_clock = exchange::ServerClock{-5'000, std::chrono::steady_clock::now()};
  });
  EXPECT_EQ(recommend().error(), "Current exchange time is unavailable.");
  h_.exchange->change(live_sheet);
  // With a valid clock the missing account gets its own sentence, which places this check after
  // the time check.
  h_.exchange->change([](auto& s) { s.account.reset(); });
  EXPECT_EQ(recommend().error(), "Current equity is unavailable.");

  h_.exchange->change(live_sheet);
  auto policy = recommend();
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->preset_basis->equity_usd, "1234.500000");
  // A lower bound, because steady time passes between setting the clock and computing the policy.
  EXPECT_GE(policy->preset_basis->as_of_ms, 1'700'000'000'000u);
  EXPECT_EQ(policy->assets.at("BTCUSDT").filled_per_hour[3], 40u);
  EXPECT_FALSE(policy->activity_limits);

  // The state is still the one that has just given a policy, so the update is what refuses this
  // call.
  ASSERT_TRUE(locked_->core->begin_update_installation());
  EXPECT_EQ(recommend().error(), "App update in progress. Quit and reopen the app before starting the maker.");
}

}  // namespace
