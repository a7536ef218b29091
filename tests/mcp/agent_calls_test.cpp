// The tool calls of ordinary agent runs through the real server: the common steps, the reads, the
// sheet proposals and the Make-setup tools.
#include <gtest/gtest.h>

#include <future>

#include "agent/proposal/proposal.hpp"
#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"

namespace {

using nlohmann::json;
using Answer = std::pair<bool, std::string>;

// The first member of an answer is the tool's error flag, so true means refused and false means
// the text is a result.
Answer refused(const std::string& text) { return {true, text}; }

// A partial proposal for BTCUSDT. It names only the 1m volatility, and the other five come from
// the current sheet. Size 3 stays under the saved cap of 5, so with a valid edge the proposal
// passes the checks.
json patch(double edge) {
  return json{{"assets", {{"BTCUSDT", {{"edge", edge}, {"max_size", 3}, {"vol", {{"1m", 0.5}}}}}}},
              {"reason", "Tighten BTC"}};
}

// Runs the tools against a fake exchange and a saved workflow with three overlapping sets of
// assets. ETHUSDT and BTCUSDT are listed and allowed, SOLUSDT is listed but not allowed, and
// XRPUSDT is allowed but not listed. The agent's own settings name BTCUSDT only, which narrows
// what it may propose but not what it may read.
class SheetRun : public ::testing::Test {
 protected:
  mcp_test::AgentRun run;
  agent::workflow::Saved saved = saved_document();

  // Hard limits allowing ETHUSDT, BTCUSDT and XRPUSDT (not listed) with their caps; ETHUSDT and
  // BTCUSDT withdrawn.
  static agent::workflow::Saved saved_document() {
    agent::workflow::Saved saved = agent::workflow::Saved::fresh();
    saved.limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
    saved.limits.allowed_assets = {"ETHUSDT", "BTCUSDT", "XRPUSDT"};
    saved.limits.max_sizes = {{"BTCUSDT", 5}, {"ETHUSDT", 6}, {"XRPUSDT", 7}};
    saved.withdrawn_by_you = {"ETHUSDT", "BTCUSDT"};
    return saved;
  }
  // Runs the body on the workflow while holding the control's mutex, since the server's calls use
  // the same workflow from other threads. The lock ends with the call, so a body should return a
  // value and not a reference into the workflow.
  template <typename F>
  decltype(auto) with_flow(F&& body) {
    const std::lock_guard lock(run.control->mutex);
    return body(run.control->flow);
  }

  void SetUp() override {
    // XRPUSDT is left out on purpose, so that its saved permission and cap have nothing listed to
    // apply to.
    run.exchange->market = mcp_test::listing({"BTCUSDT", "ETHUSDT", "SOLUSDT"});
    run.exchange->market.prices = {{"BTCUSDT", "60000.5"}};
    // The NaN stands for a volatility that can't be given. JSON has no such number, and the market
    // read must answer null for it.
    run.exchange->market.realized_vol = {{"BTCUSDT", 0.61}, {"ETHUSDT", std::nan("")}};
    // BTCUSDT and SOLUSDT have a current sheet and ETHUSDT has none. The BTCUSDT values, six times
    // 0.5 with edge 0.02 and size 4, are the base that the partial proposals are merged into.
    exchange::Sheet btc{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.02, 4, std::nullopt};
    exchange::Sheet sol{"SOLUSDT", {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, 0.03, 9, std::nullopt};
    run.exchange->market.sheets = {btc, sol};
    run.control->seed_saved(saved, {"BTCUSDT", "ETHUSDT", "SOLUSDT"});
    // Takes a copy of the current settings, changes it and sends it back as a whole. This happens
    // before a run starts, because a change of settings during a run ends its calls.
    auto settings = *run.control->settings.borrow();
    settings.assets = {"BTCUSDT"};
    run.control->settings.send(settings);
  }
  // The id ties preview and apply runs to a chat turn; the default 0 serves the runs started
  // without one.
  void start(std::uint64_t kind, std::uint64_t id = 0) { ASSERT_TRUE(run.start(kind, id)) << run.failure; }
};

TEST_F(SheetRun, CommonStepsComeInTheirOrder) {
  start(mcp::kLive);
  struct Case {
    std::string name;
    json params;
    std::string answer;
  };
  // The cases fix the order of the common checks: first a name that is text, then empty arguments,
  // then a known tool. The unknown tool with arguments is therefore refused for its arguments.
  // Leaving arguments out counts as empty, but null and an array do not. Names must match exactly,
  // with no trimming or change of case.
  const std::vector<Case> cases = {
      {"no name", {{"arguments", json::object()}}, "Tool name required"},
      {"a number for a name", {{"name", 5}}, "Tool name required"},
      {"no params", nullptr, "Tool name required"},
      {"null arguments", {{"name", "get_mandate"}, {"arguments", nullptr}}, "This tool takes an empty object"},
      {"an array", {{"name", "get_pnl"}, {"arguments", json::array()}}, "This tool takes an empty object"},
      {"an unknown tool with arguments", {{"name", "get_secrets"}, {"arguments", {{"x", 1}}}},
       "This tool takes an empty object"},
      {"an unknown tool", {{"name", "get_secrets"}, {"arguments", json::object()}}, "Unknown tool"},
      {"another letter case", {{"name", "Get_market"}}, "Unknown tool"},
      {"a trailing space", {{"name", "get_market "}}, "Unknown tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(run.tool_params(c.params), refused(c.answer)) << c.name;
  // With empty arguments the snapshot is read first, so its failure comes before "Unknown tool".
  run.exchange->fail = true;
  EXPECT_EQ(run.tool("get_secrets", json::object()), refused("exchange down"));
  run.exchange->fail = false;
  // Any change of the agent settings ends the run's calls, whatever the tool.
  run.change_settings(true);
  EXPECT_EQ(run.tool_params({{"name", "get_market"}}), refused("Agent run is no longer active"));
  EXPECT_EQ(run.tool("propose_sheet", patch(0.1)), refused("Agent run is no longer active"));
}

TEST_F(SheetRun, ReadsAnswerForTheEligibleAssetsOnly) {
  start(mcp::kConversation);
  // SOLUSDT is missing although it is listed and has a sheet, because the limits don't allow it.
  // ETHUSDT stays in the list with nulls for the price it lacks and for its NaN volatility.
  EXPECT_EQ(run.tool_params({{"name", "get_market"}}),
            Answer(false, R"([{"feed_status":null,"price":"60000.5","realized_vol":0.61,"symbol":"BTCUSDT"},{"feed_status":null,"price":null,"realized_vol":null,"symbol":"ETHUSDT"}])"));
  // ETHUSDT is eligible but has no sheet, and SOLUSDT has a sheet but is not eligible, so BTCUSDT
  // alone remains.
  EXPECT_EQ(run.tool("get_my_sheet", json::object()),
            Answer(false, R"({"assets":{"BTCUSDT":{"edge":0.02,"max_size":4,"vol":{"15m":0.5,"1d":0.5,"1h":0.5,"1m":0.5,"4h":0.5,"5m":0.5}}},"model":"std-v1","ttl_s":12})"));
  const auto catalog = json::parse(run.tool("get_catalog", json::object()).second);
  EXPECT_EQ(catalog["assets"], json({"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(catalog["available"], true);
  // The catalog details, unlike the other reads, also show assets that aren't allowed, marked as
  // such, so that the agent can tell the user what the limits block.
  EXPECT_EQ(catalog["asset_details"][2], json({{"allowed", false}, {"quoteCurrency", "USDT"}, {"symbol", "SOLUSDT"}, {"tickSize", nullptr}}));
  EXPECT_EQ(catalog["blocked_by_your_limits"], json({"SOLUSDT"}));
  EXPECT_EQ(catalog["asset_authority"], "Only the user can allow assets in Settings, Markets.");
  const auto mandate = json::parse(run.tool("get_mandate", json::object()).second);
  // XRPUSDT is in the saved limits but is dropped here from both the allowed assets and the size
  // caps, since it isn't listed.
  EXPECT_EQ(mandate["hard_limits"], json({{"allowedAssetMode", "selected"}, {"allowedAssets", {"ETHUSDT", "BTCUSDT"}},
                                          {"maxSizes", {{"BTCUSDT", 5}, {"ETHUSDT", 6}}}}));
  EXPECT_EQ(mandate["mandate"], nullptr);
  EXPECT_EQ(mandate["state_error"], nullptr);
  EXPECT_EQ(mandate["withdrawn_by_you"], json({"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(mandate["maker_risk"]["available"], true);
  EXPECT_EQ(mandate["listed"], json({"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  const auto format = json::parse(run.tool("get_sheet_format", json::object()).second);
  // The schema offers only the two eligible assets as keys, so it changes with the limits and the
  // listing.
  EXPECT_EQ(format["input_schema"]["properties"]["assets"]["properties"].size(), 2u);
  EXPECT_EQ(format["ttl_s"], 12);
  const auto fills = json::parse(run.tool("get_my_fills", json::object()).second);
  EXPECT_EQ(fills["maker_risk"]["reason"], "monitoring_off");
  EXPECT_TRUE(fills.contains("fills"));
  EXPECT_FALSE(run.tool("get_pnl", json::object()).first);

  // Nothing eligible: every catalog asset still shown, none allowed.
  saved.limits.allowed_assets.clear();
  run.control->seed_saved(saved, {"BTCUSDT", "ETHUSDT", "SOLUSDT"});
  const auto none = json::parse(run.tool("get_catalog", json::object()).second);
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["assets"], json::array());
  EXPECT_EQ(none["asset_details"].size(), 3u);
  EXPECT_EQ(run.tool("get_market", json::object()), Answer(false, "[]"));
  EXPECT_EQ(run.tool("get_my_sheet", json::object()),
            Answer(false, R"({"assets":{},"model":"std-v1","ttl_s":12})"));
  // A catalog that is not there gives an empty array, so a caller can loop over the details
  // without a null check.
  run.exchange->market.catalog_assets.reset();
  EXPECT_EQ(json::parse(run.tool("get_catalog", json::object()).second)["asset_details"], json::array());
}

TEST_F(SheetRun, WhoMayCallTheWriteTools) {
  start(mcp::kConversation);
  const std::string read_only =
      "Conversation is read-only. Press Preview plan to build a plan, then Apply plan to submit.";
  // Both proposals are valid in themselves, so the refusal comes from the kind of run alone.
  EXPECT_EQ(run.tool("preview_sheet", patch(0.1)), refused(read_only));
  EXPECT_EQ(run.tool("propose_sheet", patch(0.1)), refused(read_only));
  EXPECT_TRUE(run.exchange->submitted->empty());
}

TEST_F(SheetRun, APreviewRunRecordsOnePreviewAndNeverProposes) {
  // The second argument opens the turn as a preview turn, and the run is bound to it by id. The
  // next test leaves the argument out.
  const auto turn = run.control->open_turn("Tighten BTC", true);
  start(mcp::kPreview, turn);
  const std::string preview_only = "Chat is preview-only. Only the human Apply plan action can start a live run";
  EXPECT_EQ(run.tool("propose_sheet", patch(0.1)), refused(preview_only));
  // ETHUSDT is allowed, but not among the agent's assets of the settings copied for the call.
  json eth = patch(0.1);
  // Moves the same parameters from BTCUSDT to ETHUSDT, so that the asset is the only thing wrong
  // with the proposal.
  eth["assets"] = {{"ETHUSDT", eth["assets"]["BTCUSDT"]}};
  EXPECT_TRUE(run.tool("preview_sheet", eth).first);
  EXPECT_EQ(run.tool("preview_sheet", patch(1.5)), refused("BTCUSDT: edge must be in [0, 0.999]"));
  // The outcome flag marks a run that has had its one accepted write. The refusals so far must
  // leave it false, or the corrected call below would be turned away.
  EXPECT_FALSE(run.server->outcome->load());
  // The answer shows the merged sheet, not the partial input: all six volatilities are present,
  // with max_size given as size, and submitted is false.
  EXPECT_EQ(run.tool("preview_sheet", patch(0.1)),
            Answer(false, R"({"model":"std-v1","preview":{"assets":[{"edge":0.1,"size":3,"symbol":"BTCUSDT","vol":[0.5,0.5,0.5,0.5,0.5,0.5]}],"reason":"Tighten BTC"},"submitted":false,"ttl_s":12})"));
  // Reads the turn anew at each use, so the last check sees what is stored after the later calls.
  const auto preview = [&] { return run.control->held_turn(turn)->preview; };
  ASSERT_TRUE(preview());
  EXPECT_EQ(preview()->reason, "Tighten BTC");
  EXPECT_TRUE(run.server->outcome->load());
  EXPECT_EQ(run.tool("preview_sheet", patch(0.2)), refused("propose_sheet or preview_sheet already accepted for this run"));
  // The preview-only refusal comes before the already-accepted one, so the reason given for
  // propose_sheet stays the same after a preview has been recorded.
  EXPECT_EQ(run.tool("propose_sheet", patch(0.1)), refused(preview_only));
  // Still 0.1: the refused second preview with 0.2 did not replace the recorded one.
  EXPECT_EQ(preview()->assets.at(0).edge, 0.1);
}

TEST_F(SheetRun, ATurnThatNoLongerPreviewsRefusesTheRecording) {
  const auto turn = run.control->open_turn("hello");  // a chat turn, not a preview
  start(mcp::kPreview, turn);
  // The proposal itself is valid, so only the step that stores it in the turn can refuse. The run
  // then counts as not having produced anything, and the outcome stays false.
  EXPECT_EQ(run.tool("preview_sheet", patch(0.1)), refused("Chat preview is no longer active"));
  EXPECT_FALSE(run.server->outcome->load());
}

TEST_F(SheetRun, TwoConcurrentProposalsInALiveRunSubmitOnce) {
  start(mcp::kLive);
  // The exchange holds the first submission for 300 ms. With the 100 ms pause below, the second
  // call starts while the first is still being submitted.
  run.exchange->submit_delay = std::chrono::milliseconds(300);
  auto first = std::async(std::launch::async, [this] { return run.tool("propose_sheet", patch(0.1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = std::async(std::launch::async, [this] { return run.tool("propose_sheet", patch(0.2)); });
  // A read of the same run is not held up by the write lock.
  EXPECT_FALSE(run.tool("get_market", json::object()).first);
  EXPECT_EQ(first.get(), Answer(false, R"({"accepted":true,"changed":["BTCUSDT"],"mode":"std-v1","provisional":true,"ttl_s":12})"));
  // The second proposal must wait for the first one's result and then be refused. Had both passed
  // the check before either was marked accepted, two sheets would have been submitted.
  EXPECT_EQ(second.get(), refused("propose_sheet or preview_sheet already accepted for this run"));
  EXPECT_EQ(run.exchange->submitted->size(), 1u);
  EXPECT_TRUE(run.server->outcome->load());
  // preview_sheet keeps validating after the submission and records nothing.
  EXPECT_FALSE(run.tool("preview_sheet", patch(0.3)).first);
  // This live run was started without a chat turn, and the accepted preview must not have created
  // one.
  EXPECT_TRUE(with_flow([](const agent::workflow::Workflow& flow) { return flow.turns().all().empty(); }));
}

TEST_F(SheetRun, WhenTheFirstProposalIsRefusedTheSecondIsCheckedAlone) {
  start(mcp::kLive);
  run.exchange->submit_delay = std::chrono::milliseconds(300);
  run.exchange->submit_refusal = "Asset withdrawn by you; Re-enable or Apply a plan first";
  // Only one submission is refused, so the second call is judged on its own. It starts about 150
  // ms in, while the first is still held for 300 ms.
  run.exchange->refused_submissions = 1;
  auto first = std::async(std::launch::async, [this] { return run.tool("propose_sheet", patch(0.1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return run.tool("propose_sheet", patch(0.2));
  });
  EXPECT_EQ(first.get(), refused("Asset withdrawn by you; Re-enable or Apply a plan first"));
  EXPECT_FALSE(second.get().first);
  // Just one submission is kept, with edge 0.2. A refused attempt must neither appear in the list
  // nor use up the run's single write.
  EXPECT_EQ(run.exchange->submitted->size(), 1u);
  EXPECT_EQ(run.exchange->submitted->at(0).assets.at("BTCUSDT").edge, 0.2);
}

TEST_F(SheetRun, RefusalsLeaveTheRunOpenForACorrectedCall) {
  start(mcp::kLive);
  // The token exists only once the run has started, so the cases that contain it are built after
  // start.
  const std::string token = run.token();
  struct Case {
    std::string name;
    json arguments;
    std::function<void()> arrange;
    std::string answer;
  };
  json deep = patch(0.1);
  // Hides the token inside a longer text, in an object in an array under an unknown key. The
  // search must go through all levels and look for a part of a text, not only an equal one.
  deep["assets"]["BTCUSDT"]["note"] = json::array({json{{"inner", "prefix" + token}}});
  json unreadable = patch(0.1);
  unreadable["assets"]["BTCUSDT"]["edge"] = "wide";
  json too_big = patch(0.1);
  too_big["assets"]["BTCUSDT"]["max_size"] = 6;
  // The expected sentence comes from the parser itself, so the test checks that the tool passes it
  // on unchanged without fixing its wording here.
  const std::string unreadable_refusal = agent::proposal::parse(unreadable).error();
  const std::vector<Case> cases = {
      {"the token at depth", deep, [] {}, "Keep capability material out of sheet proposals"},
      {"the token as the reason", json{{"assets", json::object()}, {"reason", token}}, [] {},
       "Keep capability material out of sheet proposals"},
      {"an unreadable proposal", unreadable, [] {}, unreadable_refusal},
      {"a broken rule", too_big, [] {}, "BTCUSDT: size 6 exceeds your size cap 5"},
      {"the exchange", patch(0.1), [this] { run.exchange->fail = true; }, "exchange down"},
      {"a state error", patch(0.1),
       [this] {
         with_flow([](agent::workflow::Workflow& flow) {
           flow.set_error("Saved agent settings couldn't be read. Reset to start fresh.");
         });
       },
       "Saved agent settings couldn't be read. Reset to start fresh."},
  };
  // The cases share one run and go in order. The exchange failure is undone after each case, while
  // the state error stays until the saved document is seeded again, which is why it comes last.
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(run.tool("propose_sheet", c.arguments), refused(c.answer)) << c.name;
    run.exchange->fail = false;
  }
  run.control->seed_saved(saved, {"BTCUSDT", "ETHUSDT", "SOLUSDT"});
  EXPECT_FALSE(run.server->outcome->load());
  EXPECT_TRUE(run.exchange->submitted->empty());
  // After six refusals the same run still accepts a valid proposal, and it is the only submission.
  EXPECT_FALSE(run.tool("propose_sheet", patch(0.1)).first);
  EXPECT_EQ(run.exchange->submitted->size(), 1u);
}

TEST_F(SheetRun, AnApplyRunSubmitsOnlyTheApprovedPlan) {
  const auto turn = run.control->open_turn("Tighten BTC", true);
  start(mcp::kApply, turn);
  // The turn is open but holds no preview yet, so there is nothing to compare the proposal with,
  // and it is refused.
  EXPECT_EQ(run.tool("propose_sheet", patch(0.1)), refused("Preview unavailable"));
  agent::workflow::Preview approved;
  // These are the values patch(0.1) gives after merging with the current sheet: six volatilities
  // of 0.5, edge 0.1 and size 3. The preview sets no reason although the call has one, so the
  // match covers the parameters only.
  approved.assets = {{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.1, 3}};
  ASSERT_TRUE(with_flow([&](agent::workflow::Workflow& flow) { return flow.set_preview(turn, approved); }));
  json other_size = patch(0.1);
  other_size["assets"]["BTCUSDT"]["max_size"] = 4;
  json other_vol = patch(0.1);
  other_vol["assets"]["BTCUSDT"]["vol"]["1m"] = 0.51;
  // Each proposal differs from the approved plan in one parameter: the edge, the size or a single
  // volatility. All of them would pass the normal limits, so only the comparison can refuse them.
  for (const auto& changed : {patch(0.11), other_size, other_vol})
    EXPECT_EQ(run.tool("propose_sheet", changed), refused("Apply must match the human-approved preview parameters exactly"));
  EXPECT_TRUE(run.exchange->submitted->empty());
  EXPECT_FALSE(run.tool("propose_sheet", patch(0.1)).first);
  EXPECT_EQ(run.exchange->submitted->size(), 1u);
}

// ---- Make setup -----------------------------------------------------------------------------

class SetupRun : public ::testing::Test {
 protected:
  mcp_test::AgentRun run;
  // Shared with the control, so that a test can cancel the setup while the server is using it.
  std::shared_ptr<agent::rfq::setup::Context> setup;

  // Starts a Make-setup run. The flag chooses a setup that may stage a policy, and the setup must
  // be handed to the control before the run starts, because the run is opened by its id.
  void make(bool policy) {
    lane_b::make::types::MakeLimits limits;
    // The limits allow BTCUSDT and ETHUSDT. SOLUSDT is part of the setup but must not appear in
    // what the run reads.
    limits.allowed_assets = {"BTCUSDT", "ETHUSDT"};
    const exchange::custom::AssetContext btc{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
    const exchange::custom::AssetContext eth{"ETHUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
    const exchange::custom::AssetContext sol{"SOLUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
    // The 3 is the revision that the staged proposals have to repeat together with the setup id.
    setup = agent::rfq::setup::Context::create(3, policy, "Quote BTC spreads",
                                               {{btc, "0.1"}, {eth, std::nullopt}, {sol, std::nullopt}},
                                               limits, exchange::custom::Capabilities{});
    run.control->use_setup(setup);
    auto& market = run.exchange->market;
    // ETHUSDT appears twice, once on the spot source and once on the perpetual one. Only the
    // second matches a context of the setup, so filtering by symbol alone would list one asset too
    // many.
    market.take_assets.edit() = {
        lane_b::take::TakeAsset{btc, "0.1"},
        lane_b::take::TakeAsset{{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"}, std::nullopt},
        lane_b::take::TakeAsset{eth, std::nullopt}, lane_b::take::TakeAsset{sol, std::nullopt}};
    market.prices = {{"BTCUSDT", "60000"}};
    ASSERT_TRUE(run.start(mcp::kMakeSetup, setup->setup_id())) << run.failure;
  }
  // The policy travels as text inside the arguments, not as a nested object. The outer keys and
  // the policy document are therefore checked separately and have separate refusals.
  json policy_args(std::string text) {
    return json{{"setup_id", setup->setup_id()}, {"revision", 3}, {"json", std::move(text)}};
  }
};

TEST_F(SetupRun, ReadsShowOnlyTheRunsAllowedMakeAssets) {
  make(true);
  std::vector<std::string> names;
  for (const auto& tool : run.list()) names.push_back(tool["name"]);
  // The filters tool is listed even for a policy run. Whether the setup may use it is decided when
  // it is called.
  EXPECT_EQ(names, (std::vector<std::string>{"get_catalog", "get_market", "stage_subscription_filters",
                                             "stage_policy_proposal"}));
  const auto catalog = json::parse(run.tool_params({{"name", "get_catalog"}}).second);
  // ETH on another source is not a Make asset; SOL is not allowed by the limits.
  ASSERT_EQ(catalog["assets"].size(), 2u);
  EXPECT_EQ(catalog["assets"][0]["context"]["asset"], "BTCUSDT");
  EXPECT_EQ(catalog["assets"][1]["context"]["source"], "binance-usdm-perp");
  EXPECT_EQ(catalog["hard_limits"]["allowedAssets"], json({"BTCUSDT", "ETHUSDT"}));
  EXPECT_TRUE(catalog.contains("capability"));
  const auto market = json::parse(run.tool("get_market", json::object()).second);
  ASSERT_EQ(market.size(), 2u);
  // BTCUSDT has the only price in the snapshot, so the second asset must be present with a null
  // price instead of being left out.
  EXPECT_EQ(market[0]["price"], json({{"price", "60000"}, {"symbol", "BTCUSDT"}}));
  EXPECT_EQ(market[1]["price"], nullptr);
  EXPECT_EQ(market[1]["feed_status"], nullptr);
}

TEST_F(SetupRun, RefusalsComeInTheirOrder) {
  make(true);
  const std::string only = "Make setup permits only read-only catalog/market and stage-only setup tools";
  // The two broken argument objects hold "{}" as the policy text, which wouldn't read either. The
  // expected refusal about the proposal shows that the outer shape is checked first.
  json extra = policy_args("{}");
  extra["x"] = 1;
  json text_id = policy_args("{}");
  text_id["setup_id"] = "1";
  struct Case {
    std::string name;
    json params;
    std::string answer;
  };
  // The order is the list of permitted tools, then the empty object for reads, then the token,
  // then the shape of the arguments, and the policy document last. The text with the token is not
  // a valid policy either, yet the token is what gets reported.
  const std::vector<Case> cases = {
      {"no name", {{"arguments", json::object()}}, only},
      {"a sheet tool", {{"name", "propose_sheet"}, {"arguments", json::object()}}, only},
      {"a read with a key", {{"name", "get_catalog"}, {"arguments", {{"x", 1}}}}, "Read tools require an empty object"},
      {"the token in the policy text", {{"name", "stage_policy_proposal"}, {"arguments", policy_args("{\"k\":\"" + run.token() + "\"}")}},
       "Keep capability material out of proposals"},
      {"an extra key", {{"name", "stage_policy_proposal"}, {"arguments", extra}}, "Invalid policy proposal"},
      {"a setup id as text", {{"name", "stage_policy_proposal"}, {"arguments", text_id}}, "Invalid policy proposal"},
      {"filters that do not read", {{"name", "stage_subscription_filters"}, {"arguments", {{"setup_id", 1}}}},
       "Invalid subscription filter proposal"},
      {"a policy that does not read", {{"name", "stage_policy_proposal"}, {"arguments", policy_args("{}")}},
       "policy_schema: Expected the closed policy/v1 document; unknown fields, code and non-string decimals are not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run.tool_params(c.params), refused(c.answer)) << c.name;
  EXPECT_FALSE(run.server->outcome->load());
}

TEST_F(SetupRun, APolicyRunStagesOneRealPolicyAndNoFilters) {
  make(true);
  // The filters name the right setup and revision, so the refusal comes from the kind of setup and
  // not from the arguments.
  const json filters{{"setup_id", setup->setup_id()},
                     {"revision", 3},
                     {"filters",
                      {{"assets", {"BTCUSDT"}}, {"allowCombinations", false}, {"blockKinds", {"call_spread"}},
                       {"minExpiryMs", 900000}, {"maxExpiryMs", 2592000000ULL}, {"maxPayoutUsd", "1000"},
                       {"rfqsPerSecond", 1}}}};
  EXPECT_EQ(run.tool("stage_subscription_filters", filters),
            refused("Setup capability does not authorize this proposal"));
  // Staging only sets the proposal aside: the answer says that nothing was applied or submitted.
  EXPECT_EQ(run.tool("stage_policy_proposal", policy_args(mcp_test::policy_text())),
            Answer(false, R"({"applied":false,"staged":true,"submitted":false})"));
  EXPECT_TRUE(run.server->outcome->load());
  // Even the identical text is refused the second time, so a repeated call is not treated as a
  // harmless retry.
  EXPECT_EQ(run.tool("stage_policy_proposal", policy_args(mcp_test::policy_text())),
            refused("A proposal was already staged"));
}

TEST_F(SetupRun, AnEndedSetupAnswersForEveryTool) {
  make(true);
  // The empty arguments would be invalid for the staging tool, but the ended setup is reported
  // first, and in the same words for reads.
  setup->cancel();
  for (const char* tool : {"get_catalog", "stage_policy_proposal"})
    EXPECT_EQ(run.tool(tool, json::object()), refused("Make setup scope ended")) << tool;
  // Revoking the scope acts below the tools: even a ping gets HTTP status 410 instead of a
  // JSON-RPC answer with a refusal.
  run.server->scope.revoke();
  EXPECT_EQ(run.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 410u);
}

}  // namespace

namespace {

// Every tool that writes or stages refuses arguments holding the run's token, at any depth,
// before it reads them.
TEST(CapabilityToken, EveryWritingOrStagingToolRefusesArgumentsThatHoldIt) {
  struct Case {
    std::uint64_t kind;
    std::string tool;
    std::string answer;
  };
  // For Take and Make runs the table includes the read tools too. Their arguments should be empty
  // anyway, but the token refusal must come before the one about a non-empty object. The sentence
  // depends on the kind of run, not on the tool.
  const std::vector<Case> cases = {
      {mcp::kLive, "preview_sheet", "Keep capability material out of sheet proposals"},
      {mcp::kLive, "propose_sheet", "Keep capability material out of sheet proposals"},
      {mcp::kApply, "propose_sheet", "Keep capability material out of sheet proposals"},
      {mcp::kTakeCompile, "get_catalog", "Keep capability material out of drafts"},
      {mcp::kTakeCompile, "get_market", "Keep capability material out of drafts"},
      {mcp::kTakeCompile, "stage_take_draft", "Keep capability material out of drafts"},
      {mcp::kMakeSetup, "get_catalog", "Keep capability material out of proposals"},
      {mcp::kMakeSetup, "get_market", "Keep capability material out of proposals"},
      {mcp::kMakeSetup, "stage_subscription_filters", "Keep capability material out of proposals"},
      {mcp::kMakeSetup, "stage_policy_proposal", "Keep capability material out of proposals"},
  };
  for (const auto& c : cases) {
    // A new run for each case gives it its own token and an outcome flag that no earlier case can
    // have set.
    mcp_test::AgentRun run;
    // The arguments do not read as a proposal either: the token is looked for first.
    const auto id = c.kind == mcp::kMakeSetup ? run.control->setup->setup_id() : 1;
    ASSERT_TRUE(run.start(c.kind, id)) << run.failure;
    // The token stands between other characters, two levels down in an array, so comparing whole
    // values or only the top-level keys would miss it.
    const json arguments = {{"assets", {{"BTCUSDT", {{"vol", {{"1m", 0.5}}}}}}},
                            {"deep", json::array({json::object({{"x", "..." + run.token() + "..."}})})}};
    EXPECT_EQ(run.tool(c.tool, arguments), refused(c.answer)) << c.kind << " " << c.tool;
    EXPECT_FALSE(run.server->outcome->load());
  }
}

}  // namespace
