// The chart, migration acknowledgement and sheet withdrawal commands over a core signed in to the
// simulated exchange.

#include <gtest/gtest.h>

#include "exchange/support/asset_commands_fixture.hpp"

namespace exchange::real::asset_commands_test {

TEST_F(AssetCommands, RecentClosesByLimitIntervalAndAsset) {
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto chart = charts::read(snapshot(), "BTCUSDT", 1000);
    return chart && chart->size() == charts::kMaxCloses;
  }, 5s, [&] { clock.advance(125ms); }));
  struct Case {
    json args;
    bool resolved;
    std::size_t closes;  // when resolved
    std::string refusal;
  };
  const Case cases[] = {
      {{{"asset", "BTCUSDT"}, {"interval", "1m"}, {"limit", 0}}, true, 0, ""},
      {{{"asset", "BTCUSDT"}, {"interval", "1m"}, {"limit", 10'000}}, true, 500, ""},
      {{{"asset", "BTCUSDT"}, {"interval", {{"1m", nullptr}}}, {"limit", 3}}, true, 3, ""},
      {{{"asset", "BTCUSDT"}, {"interval", "5m"}, {"limit", 500}}, false, 0,
       "invalid args `interval` for command `get_recent_closes`: unknown variant `5m`, expected `1m`"},
      {{{"asset", "DOGEUSDT"}, {"interval", "1m"}, {"limit", 500}}, false, 0,
       "Choose an asset in the current catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto [resolved, value] = invoke("get_recent_closes", c.args);
    ASSERT_EQ(resolved, c.resolved) << value.dump();
    if (!resolved) {
      EXPECT_EQ(value, c.refusal);
      continue;
    }
    ASSERT_EQ(value.size(), c.closes);
    for (std::size_t i = 1; i < value.size(); ++i) {
      EXPECT_LT(value[i - 1].at("time").get<std::int64_t>(), value[i].at("time").get<std::int64_t>());
    }
  }
  // The newest three: the last of the series as the snapshot holds it.
  const auto [resolved, three] = invoke("get_recent_closes",
                                        {{"asset", "BTCUSDT"}, {"interval", "1m"}, {"limit", 3}});
  ASSERT_TRUE(resolved);
  const auto chart = charts::read(snapshot(), "BTCUSDT", 1).value();
  EXPECT_LE(three.back().at("time").get<std::int64_t>(), chart.back().time);
  EXPECT_GE(three.back().at("time").get<std::int64_t>(), chart.back().time - 60'000);
}

// A stale revision is refused before anything happens: no withdrawal, no end of the strategy run,
// no word to the exchange. The page still gets the snapshot.
TEST_F(AssetCommands, AStaleRevisionDoesNothingButThePush) {
  flow->withdrawal = 5;
  const auto before = generation();
  const auto out = withdrawal(4, act::Withdraw{"BTCUSDT"});
  EXPECT_EQ(refusal(out), "Withdrawal state changed; refresh and retry");
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(flow->withdrawn_lists.empty());
  EXPECT_TRUE(exchange->refreshes.empty());
  EXPECT_EQ(pushed.size(), 1u);
}

// Every asset this application may quote or has quoted: the exchange's sheets (BTC, ETH), the
// hard limits (SOL), the agent's assets (BTC) and an earlier withdrawal (XRP), in byte order; the
// exchange is asked to apply the policy to every sheet and pulls the quoted ones.
TEST_F(AssetCommands, WithdrawAllTakesEveryAssetOfThisApplicationInOrder) {
  quote({"BTCUSDT", "ETHUSDT"});
  flow->allowed = {"SOLUSDT"};
  agent->change([](agent::Settings& settings) { settings.assets = {"BTCUSDT"}; });
  flow->set_withdrawn({"XRPUSDT"});
  const auto before = generation();

  const auto out = withdrawal(flow->withdrawal, act::WithdrawAll{});
  ASSERT_TRUE(out) << out.error().dump();
  EXPECT_EQ(out->at("accountId"), account);
  EXPECT_EQ(flow->withdrawn_lists,
            (std::vector<std::vector<std::string>>{{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}}));
  EXPECT_EQ(exchange->refreshes, std::vector<bool>{true});
  EXPECT_GT(generation(), before);
  EXPECT_EQ(pushed.size(), 1u);
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto removed = removed_on_exchange();
    return std::ranges::count(removed, "BTCUSDT") && std::ranges::count(removed, "ETHUSDT");
  }, 5s, [&] { clock.advance(125ms); }));
  ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().sheets.empty(); }, 5s,
                                      [&] { clock.advance(125ms); }));
}

// The first confirmation withdraws the proposal's assets and answers the agent snapshot; the
// second is refused at the lookup: the run is not ended again and the exchange not asked. A
// proposal for the whole application withdraws every asset with the all-assets flag.
TEST_F(AssetCommands, AProposalIsConfirmedOnce) {
  quote({"ETHUSDT"});
  flow->turns[3] = WithdrawalProposal{{"ETHUSDT"}, "Volatility spike", kToken, flow->revision,
                                      WithdrawalScope::assets, false, false};
  const auto first = confirm(3, kToken);
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_TRUE(first->contains("workflow")) << "the agent snapshot";
  EXPECT_FALSE(first->contains("signedIn"));
  EXPECT_EQ(flow->withdrawn_lists, std::vector<std::vector<std::string>>{{"ETHUSDT"}});
  EXPECT_EQ(exchange->refreshes, std::vector<bool>{false});
  ASSERT_TRUE(SimExchange::eventually([&] { return std::ranges::count(removed_on_exchange(), "ETHUSDT") > 0; },
                                      5s, [&] { clock.advance(125ms); }));

  const auto after_first = generation();
  const auto second = confirm(3, kToken);
  EXPECT_EQ(refusal(second), "Ask for a fresh withdrawal proposal; this one changed or was already requested");
  EXPECT_EQ(generation(), after_first);
  EXPECT_EQ(exchange->refreshes.size(), 1u);
  EXPECT_EQ(flow->withdrawn_lists.size(), 1u);
  EXPECT_EQ(pushed.size(), 2u) << "pushed after each";

  flow->allowed = {"SOLUSDT"};
  flow->turns[4] = WithdrawalProposal{{}, "Stepping away", kToken, flow->revision,
                                      WithdrawalScope::all_this_app, false, false};
  ASSERT_TRUE(confirm(4, kToken));
  EXPECT_EQ(flow->withdrawn_lists.back(), (std::vector<std::string>{"ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(exchange->refreshes.back(), true);
}

// A refusal by the workflow comes after the run was ended; the exchange still applies the policy.
TEST_F(AssetCommands, ARefusedReenableStillRefreshes) {
  flow->set_withdrawn({"BTCUSDT"});
  const auto before = generation();
  const auto out = withdrawal(flow->withdrawal, act::Reenable{"btcusdt"});
  EXPECT_EQ(refusal(out), "Invalid withdrawal asset");
  EXPECT_GT(generation(), before);
  EXPECT_EQ(exchange->refreshes, std::vector<bool>{false});
  EXPECT_EQ(flow->withdrawn, std::set<std::string>{"BTCUSDT"});

  ASSERT_TRUE(withdrawal(flow->withdrawal, act::Reenable{"BTCUSDT"}));
  EXPECT_TRUE(flow->withdrawn.empty());
  EXPECT_EQ(pushed.size(), 2u);
}

// Refusals before the workflow is touched: nothing withdrawn, the run not ended, the exchange not
// asked; the page gets the snapshot each time.
TEST_F(AssetCommands, RefusalsBeforeAnythingChanges) {
  flow->turns[3] = std::nullopt;
  flow->turns[5] = WithdrawalProposal{{"BTCUSDT"}, "Spike", kToken, flow->revision,
                                      WithdrawalScope::assets, false, false};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<lib::commands::Outcome()> call;
    std::string sentence;
  };
  const Case cases[] = {
      {"another account", [] {},
       [&] { return withdrawal(flow->withdrawal, act::Withdraw{"BTCUSDT"}, "someone-else"); },
       "Withdrawal account changed; refresh and retry"},
      {"a turn of no answered chat", [] {}, [&] { return confirm(9, kToken); },
       "Withdrawal proposal is no longer active"},
      {"a turn without a proposal", [] {}, [&] { return confirm(3, kToken); },
       "Ask for a fresh withdrawal proposal"},
      {"another token", [] {}, [&] { return confirm(5, "0123456789abcdef0123456789abcdee"); },
       "Ask for a fresh withdrawal proposal; this one changed or was already requested"},
      {"a stale proposal", [&] { ++flow->revision; }, [&] { return confirm(5, kToken); },
       "Ask for a fresh withdrawal proposal; this one changed or was already requested"},
      {"a workflow error", [&] { flow->error = "Agent history couldn't be saved."; },
       [&] { return confirm(5, kToken); }, "Withdrawal state unavailable; check Sheets"},
      {"an agent control without a workflow",
       [&] { locked->core->set_agent_control(agent::AgentControl::create()); },
       [&] { return withdrawal(0, act::WithdrawAll{}); }, "Agent workflow unavailable"},
      {"no agent control", [&] { locked->core->set_agent_control(nullptr); },
       [&] { return confirm(5, kToken); }, "Agent workflow unavailable"},
      {"signed out", [&] { (void)run(locked->core->sign_out()); },
       [&] { return confirm(5, kToken); }, "Sign in before withdrawing sheets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto before = generation();
    const std::size_t pushes = pushed.size();
    EXPECT_EQ(refusal(c.call()), c.sentence);
    EXPECT_EQ(generation(), before);
    EXPECT_TRUE(flow->withdrawn_lists.empty());
    EXPECT_TRUE(exchange->refreshes.empty());
    EXPECT_EQ(pushed.size(), pushes + 1);
  }
  EXPECT_FALSE(flow->turns.at(5)->requested);
}

// A push the page cannot receive fails the command; the withdrawal stays done.
TEST_F(AssetCommands, AFailedPushFailsTheCommand) {
  push_fails = true;
  EXPECT_EQ(refusal(withdrawal(flow->withdrawal, act::Withdraw{"BTCUSDT"})), "Could not update withdrawal view");
  EXPECT_EQ(flow->withdrawn, std::set<std::string>{"BTCUSDT"});
  flow->turns[3] = WithdrawalProposal{{"ETHUSDT"}, "Spike", kToken, flow->revision,
                                      WithdrawalScope::assets, false, false};
  EXPECT_EQ(refusal(confirm(3, kToken)), "Could not update withdrawal view");
  EXPECT_TRUE(flow->withdrawn.contains("ETHUSDT"));
  EXPECT_EQ(refusal(confirm(3, kToken)), "Could not update withdrawal view");
}

// The arguments as the page sends them: the action's own reader decides before anything runs.
TEST_F(AssetCommands, TheActionIsReadBeforeAnythingRuns) {
  flow->turns[3] = WithdrawalProposal{{"ETHUSDT"}, "Spike", kToken, flow->revision,
                                      WithdrawalScope::assets, false, false};
  const std::string prefix = "invalid args `action` for command `sheet_withdrawal_action`: ";
  struct Case {
    json action;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{{"kind", "confirmProposal"}, {"turnId", 3}, {"token", kToken}},
       "unknown field `turnId`, expected `turn_id` or `token`"},
      {{{"kind", "withdraw"}}, "missing field `asset`"},
      {{{"kind", "withdraw"}, {"asset", "BTCUSDT"}, {"all", true}},
       "unknown field `all`, expected `asset`"},
      {{{"kind", "pull"}},
       "unknown variant `pull`, expected one of `withdraw`, `withdrawAll`, `reenable`, `confirmProposal`"},
      {{{"asset", "BTCUSDT"}}, "missing field `kind`"},
      {json::array({"withdraw", "BTCUSDT"}), ""},
      {{{"kind", "withdrawAll"}, {"asset", "ignored"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.dump());
    const std::size_t lists = flow->withdrawn_lists.size();
    const auto [resolved, value] = invoke(
        "sheet_withdrawal_action",
        {{"accountId", account}, {"revision", flow->withdrawal}, {"action", c.action}});
    if (c.message.empty()) {
      EXPECT_TRUE(resolved) << value.dump();
      EXPECT_EQ(flow->withdrawn_lists.size(), lists + 1);
    } else {
      EXPECT_FALSE(resolved);
      EXPECT_EQ(value, prefix + c.message);
      EXPECT_EQ(flow->withdrawn_lists.size(), lists);
    }
  }
  EXPECT_FALSE(flow->turns.at(3)->requested);
  EXPECT_EQ(flow->withdrawn_lists.front(), std::vector<std::string>{"BTCUSDT"});
}

// The acknowledgement checks the account and the revision the page showed, then marks the
// document once.
TEST_F(AssetCommands, AcknowledgingTheMigration) {
  const auto loaded = registry->load(account);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_FALSE(loaded->migration_acknowledged);
  const std::uint64_t revision = loaded->revision;

  auto [resolved, value] = invoke("acknowledge_asset_migration",
                                  {{"accountId", "someone-else"}, {"expectedRevision", revision}});
  EXPECT_FALSE(resolved);
  EXPECT_EQ(value, "Account changed. Refresh asset settings.");
  std::tie(resolved, value) = invoke("acknowledge_asset_migration",
                                     {{"accountId", account}, {"expectedRevision", revision + 1}});
  EXPECT_FALSE(resolved);
  EXPECT_EQ(value, "Asset settings changed. Refresh before acknowledging.");
  EXPECT_EQ(registry->load(account).value(), *loaded) << "nothing written";

  std::tie(resolved, value) = invoke("acknowledge_asset_migration",
                                     {{"accountId", account}, {"expectedRevision", revision}});
  ASSERT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.at("migrationAcknowledged"), true);
  const auto saved = registry->load(account).value();
  EXPECT_TRUE(saved.migration_acknowledged);

  std::tie(resolved, value) = invoke("acknowledge_asset_migration",
                                     {{"accountId", account}, {"expectedRevision", saved.revision}});
  ASSERT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.at("revision"), saved.revision);
  EXPECT_EQ(registry->load(account).value(), saved);
}

// The apply request and the settings draft are read by their own readers before anything runs;
// until the application has an agent workflow, the asset settings commands answer that it has
// none.
TEST_F(AssetCommands, TheAssetSettingsArgumentsAndTheMissingWorkflow) {
  const auto anything = [](const platform::shell::StateRegistry&, std::string_view) { return true; };
  dispatcher.set_lookup(lib::commands::Shared::Agent, anything);
  dispatcher.set_lookup(lib::commands::Shared::Make, anything);
  app.state().manage(agent::AgentControl::create());
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  const std::string apply = "invalid args `request` for command `apply_asset_settings`: ";
  const Case cases[] = {
      {"apply_asset_settings", {{"request", {{"token", "t"}, {"confirmWidening", true}, {"extra", 1}}}},
       apply + "unknown field `extra`, expected one of `token`, `makeDraftVersion`, `confirmWidening`"},
      {"apply_asset_settings", {{"request", {{"token", "t"}}}}, apply + "missing field `confirmWidening`"},
      {"apply_asset_settings", {{"request", 5}}, apply + "invalid type: integer `5`, expected struct ApplyRequest"},
      {"apply_asset_settings", {{"request", {{"token", "t"}, {"makeDraftVersion", nullptr}, {"confirmWidening", false}}}},
       "Agent workflow unavailable"},
      {"review_asset_settings", {{"accountId", account}, {"draft", {{"schemaVersion", 1}}}},
       "invalid args `draft` for command `review_asset_settings`: missing field `revision`"},
      {"asset_settings_view", json::object(), "Agent workflow unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto [resolved, value] = invoke(c.command, c.args);
    EXPECT_FALSE(resolved);
    EXPECT_EQ(value, c.answer);
  }
}

}  // namespace exchange::real::asset_commands_test
