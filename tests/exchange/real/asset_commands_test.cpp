// The chart, migration acknowledgement and sheet withdrawal commands over a core signed in to the
// simulated exchange: the withdrawals go through the agent workflow that the exchange connection
// reads its withdrawal policy from, and the connection pulls the sheets from the exchange.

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
  withdrawn_before({"XRPUSDT"});
  const auto before = generation();
  const auto out = withdrawal(withdrawal_revision() - 1, act::Withdraw{"BTCUSDT"});
  EXPECT_EQ(refusal(out), "Withdrawal state changed; refresh and retry");
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(withdrawn(), std::set<std::string>{"XRPUSDT"});
  EXPECT_TRUE(exchange->refreshes.empty());
  EXPECT_EQ(pushed.size(), 1u);
}

// Every asset this application may quote or has quoted: the exchange's sheets (BTC, ETH), the
// hard limits (SOL), the agent's assets (BTC) and an earlier withdrawal (XRP), in one withdrawal;
// the exchange is asked to apply the policy to every sheet and pulls the quoted ones.
TEST_F(AssetCommands, WithdrawAllTakesEveryAssetOfThisApplication) {
  quote({"BTCUSDT", "ETHUSDT"});
  allow("SOLUSDT");
  agent->change([](agent::Settings& settings) { settings.assets = {"BTCUSDT"}; });
  withdrawn_before({"XRPUSDT"});
  const auto before = generation();
  const auto revision = withdrawal_revision();

  const auto out = withdrawal(revision, act::WithdrawAll{});
  ASSERT_TRUE(out) << out.error().dump();
  EXPECT_EQ(out->at("accountId"), account);
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}));
  EXPECT_EQ(withdrawal_revision(), revision + 1) << "one withdrawal";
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
  const auto [turn, token] = proposed(R"("ETHUSDT")", "Volatility spike");
  const auto first = confirm(turn, token);
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_TRUE(first->contains("workflow")) << "the agent snapshot";
  EXPECT_FALSE(first->contains("signedIn"));
  EXPECT_EQ(withdrawn(), std::set<std::string>{"ETHUSDT"});
  EXPECT_EQ(exchange->refreshes, std::vector<bool>{false});
  ASSERT_TRUE(SimExchange::eventually([&] { return std::ranges::count(removed_on_exchange(), "ETHUSDT") > 0; },
                                      5s, [&] { clock.advance(125ms); }));

  const auto after_first = generation();
  const auto revision = withdrawal_revision();
  const auto second = confirm(turn, token);
  EXPECT_EQ(refusal(second), "Ask for a fresh withdrawal proposal; this one changed or was already requested");
  EXPECT_EQ(generation(), after_first);
  EXPECT_EQ(exchange->refreshes.size(), 1u);
  EXPECT_EQ(withdrawal_revision(), revision);
  EXPECT_EQ(pushed.size(), 2u) << "pushed after each";

  allow("SOLUSDT");
  agent->sync_workflow_assets();  // the agent's assets follow the limits
  const auto [everything, all_token] = proposed("", "Stepping away");
  ASSERT_TRUE(confirm(everything, all_token));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(exchange->refreshes.back(), true);
}

// A refusal by the workflow comes after the run was ended; the exchange still applies the policy.
TEST_F(AssetCommands, ARefusedReenableStillRefreshes) {
  withdrawn_before({"BTCUSDT"});
  const auto before = generation();
  const auto out = withdrawal(withdrawal_revision(), act::Reenable{"btcusdt"});
  EXPECT_EQ(refusal(out), "Invalid withdrawal asset");
  EXPECT_GT(generation(), before);
  EXPECT_EQ(exchange->refreshes, std::vector<bool>{false});
  EXPECT_EQ(withdrawn(), std::set<std::string>{"BTCUSDT"});

  ASSERT_TRUE(withdrawal(withdrawal_revision(), act::Reenable{"BTCUSDT"}));
  EXPECT_TRUE(withdrawn().empty());
  EXPECT_EQ(pushed.size(), 2u);
}

// Refusals before the workflow is touched: nothing withdrawn, the run not ended, the exchange not
// asked; the page gets the snapshot each time.
TEST_F(AssetCommands, RefusalsBeforeAnythingChanges) {
  const auto plain = answered("The sheet looks calm.");
  const auto [turn, token] = proposed(R"("BTCUSDT")", "Spike");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<lib::commands::Outcome()> call;
    std::string sentence;
  };
  const Case cases[] = {
      {"another account", [] {},
       [&] { return withdrawal(withdrawal_revision(), act::Withdraw{"BTCUSDT"}, "someone-else"); },
       "Withdrawal account changed; refresh and retry"},
      {"a turn of no answered chat", [] {}, [&] { return confirm(turn + 10, token); },
       "Withdrawal proposal is no longer active"},
      {"a turn without a proposal", [] {}, [&] { return confirm(plain.first, token); },
       "Ask for a fresh withdrawal proposal"},
      {"another token", [] {}, [&] { return confirm(turn, "0123456789abcdef0123456789abcdee"); },
       "Ask for a fresh withdrawal proposal; this one changed or was already requested"},
      {"a stale proposal", [&] { allow("SOLUSDT"); }, [&] { return confirm(turn, token); },
       "Ask for a fresh withdrawal proposal; this one changed or was already requested"},
      {"a workflow error",
       [&] { with_flow([](agent::workflow::Workflow& flow) { flow.set_error("Agent history couldn't be saved."); }); },
       [&] { return confirm(turn, token); }, "Withdrawal state unavailable; check Sheets"},
      {"no agent control", [&] { locked->core->set_agent_control(nullptr); },
       [&] { return confirm(turn, token); }, "Agent workflow unavailable"},
      {"signed out", [&] { (void)run(locked->core->sign_out()); },
       [&] { return confirm(turn, token); }, "Sign in before withdrawing sheets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    locked->core->follow();  // the agent follows what the arrangement changed
    const auto before = generation();
    const std::size_t pushes = pushed.size();
    EXPECT_EQ(refusal(c.call()), c.sentence);
    EXPECT_EQ(generation(), before);
    EXPECT_TRUE(withdrawn().empty());
    EXPECT_TRUE(exchange->refreshes.empty());
    EXPECT_EQ(pushed.size(), pushes + 1);
  }
  EXPECT_FALSE(requested(turn));
}

// A push the page cannot receive fails the command; the withdrawal stays done.
TEST_F(AssetCommands, AFailedPushFailsTheCommand) {
  push_fails = true;
  EXPECT_EQ(refusal(withdrawal(withdrawal_revision(), act::Withdraw{"BTCUSDT"})), "Could not update withdrawal view");
  EXPECT_EQ(withdrawn(), std::set<std::string>{"BTCUSDT"});
  const auto [turn, token] = proposed(R"("ETHUSDT")", "Spike");
  EXPECT_EQ(refusal(confirm(turn, token)), "Could not update withdrawal view");
  EXPECT_TRUE(withdrawn().contains("ETHUSDT"));
  EXPECT_EQ(refusal(confirm(turn, token)), "Could not update withdrawal view");
}

// The arguments as the page sends them: the action's own reader decides before anything runs.
TEST_F(AssetCommands, TheActionIsReadBeforeAnythingRuns) {
  const auto [turn, token] = proposed(R"("ETHUSDT")", "Spike");
  const std::string prefix = "invalid args `action` for command `sheet_withdrawal_action`: ";
  struct Case {
    json action;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{{"kind", "confirmProposal"}, {"turnId", turn}, {"token", token}},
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
    const auto revision = withdrawal_revision();
    const auto [resolved, value] = invoke(
        "sheet_withdrawal_action",
        {{"accountId", account}, {"revision", revision}, {"action", c.action}});
    if (c.message.empty()) {
      EXPECT_TRUE(resolved) << value.dump();
      EXPECT_EQ(withdrawal_revision(), revision + 1);
    } else {
      EXPECT_FALSE(resolved);
      EXPECT_EQ(value, prefix + c.message);
      EXPECT_EQ(withdrawal_revision(), revision);
    }
  }
  EXPECT_FALSE(requested(turn));
  EXPECT_TRUE(withdrawn().contains("BTCUSDT"));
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
// an apply request that reads runs into the apply, which finds no review.
TEST_F(AssetCommands, TheAssetSettingsArgumentsAreReadFirst) {
  const auto anything = [](const platform::shell::StateRegistry&, std::string_view) { return true; };
  dispatcher.set_lookup(lib::commands::Shared::Agent, anything);
  dispatcher.set_lookup(lib::commands::Shared::Make, anything);
  app.state().manage(agent::AgentControl::create());
  app.state().manage(std::make_shared<lane_b::make::Session>(lane_b::make::Session::create(data / "lane-b-make")));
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
       "Review asset settings before saving"},
      {"review_asset_settings", {{"accountId", account}, {"draft", {{"schemaVersion", 1}}}},
       "invalid args `draft` for command `review_asset_settings`: missing field `revision`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto [resolved, value] = invoke(c.command, c.args);
    EXPECT_FALSE(resolved);
    EXPECT_EQ(value, c.answer);
  }
  // The view reads no arguments: it answers.
  const auto [resolved, value] = invoke("asset_settings_view", json::object());
  ASSERT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.at("accountId"), account);
}

}  // namespace exchange::real::asset_commands_test
