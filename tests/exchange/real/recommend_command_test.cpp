// "recommend_maker_risk" as the page calls it, by name through the dispatcher, over a core signed in
// to the simulated exchange with a live sheet and a fill on it: the proposal's equity is the
// account's balance plus its locked collateral, and the sheet's size gives the asset's budgets.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "exchange/support/asset_commands_fixture.hpp"
#include "lib/commands/maker_risk_commands.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace exchange::real::recommend_command_test {

using nlohmann::json;

// The asset commands' signed-in core with the maker risk commands registered beside them, the
// agent control they look up managed for them.
class RecommendCommand : public asset_commands_test::AssetCommands {
 protected:
  void SetUp() override {
    AssetCommands::SetUp();
    if (HasFatalFailure()) return;
    dispatcher.set_lookup(lib::commands::Shared::Agent,
                          [](const platform::shell::StateRegistry& registry, std::string_view) {
                            return registry.try_get<agent::AgentControl>() != nullptr;
                          });
    lib::commands::register_maker_risk_commands(dispatcher);
    app.state().manage(agent);
  }
};

TEST_F(RecommendCommand, TheEquityIsBalancePlusLockedCollateralOfTheLiveAccount) {
  const std::string asset = snapshot().symbols().at(0);
  ASSERT_NO_FATAL_FAILURE(quote({asset}, 3));
  // A taker trades against the sheet: the maker's fill locks collateral.
  sim.control("/taker/trade", {{"asset", asset}, {"size", 1}});
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto account = snapshot().account;
    return account && maker_risk::money_micro(account->locked_collateral).value_or(0) > 0;
  }, 5s, [&] { clock.advance(125ms); }));

  // The account may still move (marks, settlement): the answer is compared with an account that
  // stood still while it was made.
  const auto funds = [](const ExchangeSnapshot& s) {
    return std::pair(s.account->balance, s.account->locked_collateral);
  };
  bool resolved = false;
  json value;
  ExchangeSnapshot market;
  ASSERT_TRUE(SimExchange::eventually([&] {
    const ExchangeSnapshot before = snapshot();
    std::tie(resolved, value) = invoke("recommend_maker_risk", json::object());
    market = snapshot();
    return !resolved || funds(before) == funds(market);
  }, 5s));
  ASSERT_TRUE(resolved) << value.dump();
  const std::uint64_t equity = *maker_risk::money_micro(market.account->balance) +
                               *maker_risk::money_micro(market.account->locked_collateral);
  EXPECT_EQ(value.at("presetBasis").at("equityUsd"), maker_risk::money_text(equity));
  const auto as_of = value.at("presetBasis").at("asOfMs").get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(as_of), static_cast<double>(market.server_clock->now().value()), 60'000.0)
      << "the exchange's time, not this machine's";

  const auto policy = util::json::decode<maker_risk::Policy>(value);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_FALSE(policy->enabled);
  const auto row = std::find_if(market.sheets.begin(), market.sheets.end(),
                                [&](const Sheet& r) { return r.symbol == asset; });
  ASSERT_EQ(policy->assets.count(asset), 1u);
  EXPECT_EQ(policy->assets.at(asset).max_sizes[0], row->size);
  EXPECT_EQ(policy->assets.at(asset).filled_per_hour[5], 10 * row->size);
  EXPECT_FALSE(policy->assets.at(asset).floor_vol) << "nothing was saved to keep";
}

}  // namespace exchange::real::recommend_command_test
