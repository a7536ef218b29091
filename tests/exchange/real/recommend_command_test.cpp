// "recommend_maker_risk" as the page calls it, by name through the dispatcher, over a core signed in
// to the simulated exchange with a live sheet and a fill on it: the proposal's equity is the
// account's balance plus its locked collateral, and the sheet's size gives the asset's budgets.

#include <gtest/gtest.h>

#include "agent/workflow/workflow.hpp"
#include "support/agent_workflow.hpp"
#include "support/promised_reply.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "agent/agent_control.hpp"
#include "agent/workflow/policy_source.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/commands/maker_risk_commands.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/values.hpp"
#include "platform/shell/app.hpp"
#include "util/json/json.hpp"

namespace exchange::real::recommend_command_test {

using nlohmann::json;

using test_support::PromisedReply;

class RecommendCommand : public ConnectionFixture {
 protected:
  // The core signs in with a new key of the simulated account and connects the client; the
  // workflow bound to that account lets the test's sheet out.
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto k = key();
    {
      const std::lock_guard lock(workflow->mutex);
      test_support::seed_workflow(workflow->workflow, folder.path(), k.account_id.value_or(""),
                                  agent::workflow::Saved::fresh());
    }
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(), std::make_unique<core_test::MemoryKeyStore>(keys),
        std::make_unique<core_test::MemorySignOutIntent>(marker), client, "My laptop", clock);
    ASSERT_TRUE(made->begin_sign_in());
    ASSERT_TRUE(run(made->finish_sign_in(std::move(k))));
    locked = std::make_shared<core::LockedCore>(std::move(made));
    ASSERT_TRUE(ready());
    client->set_sheet_policy_source(workflow);

    lib::commands::register_core_commands(dispatcher);
    dispatcher.set_lookup(lib::commands::Shared::Agent,
                          [](const platform::shell::StateRegistry& registry, std::string_view) {
                            return registry.try_get<agent::AgentControl>() != nullptr;
                          });
    lib::commands::register_maker_risk_commands(dispatcher);
    app.state().manage(locked);
    app.state().manage(agent::AgentControl::create());
  }

  std::pair<bool, json> invoke(std::string name) {
    auto reply = std::make_shared<PromisedReply>();
    auto answer = reply->answer();
    platform::shell::Invocation invocation{std::move(name), std::make_shared<const json>(json::object()), reply};
    EXPECT_TRUE(dispatcher.handle(app, std::move(invocation)));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
  }

  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  test_support::WorkflowFolder folder;
  std::shared_ptr<agent::workflow::Guarded> workflow = std::make_shared<agent::workflow::Guarded>();
  std::shared_ptr<core::LockedCore> locked;
  lib::commands::Dispatcher dispatcher{runtime};
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
};

TEST_F(RecommendCommand, TheEquityIsBalancePlusLockedCollateralOfTheLiveAccount) {
  const std::string asset = snapshot().symbols().at(0);
  PartialSheetUpdate update;
  update.symbol = asset;
  update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  update.edge = 0.01;
  update.max_size = 3;
  util::Status admitted;
  ASSERT_TRUE(SimExchange::eventually([&] {
    admitted = run(client->send_partial_sheet_update(update));
    return admitted.has_value();
  }, 5s)) << admitted.error();
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto rows = snapshot().sheets;
    return std::any_of(rows.begin(), rows.end(), [&](const Sheet& r) { return r.symbol == asset; });
  }, 5s, [&] { clock.advance(125ms); }));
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
    std::tie(resolved, value) = invoke("recommend_maker_risk");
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
