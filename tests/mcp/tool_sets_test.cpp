// The tool sets of the run kinds, the sheet catalogue narrowed to the eligible assets, and the
// eligibility and visibility rules.
#include <gtest/gtest.h>

#include "agent/support/fake_services.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"
#include "mcp/support/ajv.hpp"
#include "mcp/tools.hpp"
#include "util/json_schema/validator.hpp"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// The result refers into `descriptors`, so a temporary passed in lives only to the end of the full
// expression: copy what is needed before then. A missing name throws, which fails the test with
// that name in the message.
const json& named(const json& descriptors, const std::string& name) {
  for (const auto& entry : descriptors)
    if (entry["name"] == name) return entry;
  throw std::runtime_error("no descriptor " + name);
}

TEST(ToolSets, EachRunKindHasItsToolsInOrder) {
  const Names sheet = {"get_sheet_format", "get_catalog",  "get_mandate", "preview_sheet", "get_market",
                       "get_my_sheet",     "get_my_fills", "get_pnl",     "propose_sheet"};
  // The sheet list without preview_sheet and propose_sheet, the two that take a sheet: nine tools
  // become seven.
  const Names chat = {"get_sheet_format", "get_catalog",  "get_mandate", "get_market",
                      "get_my_sheet",     "get_my_fills", "get_pnl"};
  struct Case {
    std::uint64_t kind;
    Names names;
  };
  // 77 stands for a kind with no entry of its own; such a kind gets the full sheet set, not an
  // empty one.
  for (const auto& c : std::vector<Case>{
           {mcp::kConversation, chat},
           {mcp::kTakeCompile, {"get_catalog", "get_market", "stage_take_draft"}},
           {mcp::kMakeSetup, {"get_catalog", "get_market", "stage_subscription_filters", "stage_policy_proposal"}},
           {mcp::kLive, sheet},
           {mcp::kPreview, sheet},
           {mcp::kApply, sheet},
           {77, sheet}}) {
    // The names and the descriptors come from two functions. Holding both to one list keeps them
    // from drifting apart in content or order.
    EXPECT_EQ(mcp::tools_for(c.kind), c.names) << c.kind;
    Names listed;
    for (const auto& entry : mcp::tool_schemas_for(c.kind)) listed.push_back(entry["name"]);
    EXPECT_EQ(listed, c.names) << c.kind;
  }
  // The three escaped bytes are an en dash in UTF-8. The literal is split after them because a hex
  // escape takes in every hex digit that follows, and "140" would become part of it.
  EXPECT_EQ(named(mcp::tool_schemas(), "propose_sheet")["description"],
            "Propose partial changes once per run. New assets need all fields. Required trimmed "
            "one-line reason, 1\xe2\x80\x93" "140 characters. Rejections can be corrected in the same run.");
}

TEST(ToolSets, NarrowingLeavesOnePropertyPerEligibleAsset) {
  // Before narrowing, this schema applies to whatever asset name is used as a key. Narrowing must
  // move it unchanged under each eligible name, so it is kept here for comparison.
  const json change = mcp::tool_schemas()[3]["inputSchema"]["properties"]["assets"]["additionalProperties"];
  struct Case {
    std::string name;
    Names eligible;
    Names properties;
  };
  // The eligible names come in any order and may repeat: as members of a json object they end up
  // sorted and single.
  for (const auto& c : std::vector<Case>{{"two assets", {"ETHUSDT", "BTCUSDT"}, {"BTCUSDT", "ETHUSDT"}},
                                         {"none", {}, {}},
                                         {"one given twice", {"BTCUSDT", "BTCUSDT"}, {"BTCUSDT"}}}) {
    const json narrowed = mcp::restrict_schemas(mcp::tool_schemas(), c.eligible);
    // Only the two tools that take a sheet are narrowed; get_market stands for a tool that must
    // come through untouched.
    EXPECT_EQ(named(narrowed, "get_market"), named(mcp::tool_schemas(), "get_market")) << c.name;
    for (const char* tool : {"preview_sheet", "propose_sheet"}) {
      const json& assets = named(narrowed, tool)["inputSchema"]["properties"]["assets"];
      Names keys;
      for (const auto& [key, value] : assets["properties"].items()) {
        keys.push_back(key);
        EXPECT_EQ(value, change) << c.name;
      }
      EXPECT_EQ(keys, c.properties) << c.name;
      // Closing the object is what makes the narrowing bite. With no eligible asset, no key is
      // permitted while minProperties still asks for one, so no value for assets can pass.
      EXPECT_EQ(assets["additionalProperties"], false) << c.name;
      EXPECT_EQ(assets["minProperties"], 1) << c.name;
      EXPECT_EQ(assets["type"], "object") << c.name;
    }
  }
}

TEST(ToolSets, ThePublishedSheetSchemaAdmitsExactlyTheBounds) {
  const json schema =
      named(mcp::restrict_schemas(mcp::tool_schemas(), {"BTCUSDT"}), "propose_sheet")["inputSchema"];
  // The number forms as written.
  const json& change = schema["properties"]["assets"]["properties"]["BTCUSDT"];
  // The dumped text also tells 0 from 0.0, which a comparison of json values would treat as equal.
  EXPECT_EQ(change["properties"]["edge"].dump(), R"({"maximum":0.999,"minimum":0,"type":"number"})");
  EXPECT_EQ(change["properties"]["max_size"].dump(),
            R"({"maximum":9007199254740991,"minimum":1,"type":"integer"})");
  EXPECT_EQ(change["properties"]["vol"]["properties"]["1m"].dump(),
            R"({"exclusiveMinimum":0,"maximum":10,"type":"number"})");
  // Pins the length of the pattern in bytes, so an edit that changes it is noticed; what the
  // pattern admits is tested by the reason cases below.
  EXPECT_EQ(schema["properties"]["reason"]["pattern"].get<std::string>().size(), 111u);

  // The default reason is valid, so a case that gives only a patch can fail only through the
  // patch.
  const auto sheet = [](json patch, std::string reason = "Tighten BTC") {
    return json{{"assets", {{"BTCUSDT", std::move(patch)}}}, {"reason", std::move(reason)}};
  };
  struct Case {
    std::string name;
    json instance;
    bool valid;
  };
  // Most cases sit on either side of a bound: edge 0.999 passes and 1 fails, a reason of 140
  // passes and 141 fails. The line separator U+2028 counts as a line break although it is no "\n";
  // its literal is split because the "b" after it would be read as a hex digit.
  const std::vector<Case> cases = {
      {"vol 10", sheet({{"vol", {{"1m", 10}}}}), true},
      {"vol 0", sheet({{"vol", {{"1m", 0}}}}), false},
      {"vol at an unknown horizon", sheet({{"vol", {{"2m", 1}}}}), false},
      {"edge 0", sheet({{"edge", 0}}), true},
      {"edge 0.999", sheet({{"edge", 0.999}}), true},
      {"edge 1", sheet({{"edge", 1}}), false},
      {"max_size 1", sheet({{"max_size", 1}}), true},
      {"max_size 0", sheet({{"max_size", 0}}), false},
      {"max_size 1.5", sheet({{"max_size", 1.5}}), false},
      {"an empty patch", sheet(json::object()), false},
      {"an asset not eligible", json{{"assets", {{"ETHUSDT", {{"edge", 0.1}}}}}, {"reason", "x"}}, false},
      {"a reason of 140", sheet({{"edge", 0.1}}, std::string(140, 'r')), true},
      {"a reason of 141", sheet({{"edge", 0.1}}, std::string(141, 'r')), false},
      {"a reason of two lines", sheet({{"edge", 0.1}}, "one\ntwo"), false},
      {"a reason with a leading blank", sheet({{"edge", 0.1}}, " lead"), false},
      {"a reason with a line separator", sheet({{"edge", 0.1}}, "a\xe2\x80\xa8" "b"), false},
      {"no reason", json{{"assets", {{"BTCUSDT", {{"edge", 0.1}}}}}}, false},
  };
  json asked = json::array();
  for (const auto& c : cases) asked.push_back({{"schema", schema}, {"instance", c.instance}});
  const json answers = mcp_test::ask_ajv(asked);
  ASSERT_EQ(answers.size(), cases.size());
  // The store has to be prepared before a schema is compiled against it.
  util::json_schema::ResourceStore store;
  ASSERT_TRUE(store.prepare());
  util::json_schema::Compiler compiler(store);
  const auto ours = compiler.compile(schema);
  ASSERT_TRUE(ours) << ours.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Ajv and the in-process validator are both compared with the expected value, not with each
    // other, so a mistake they share shows up too.
    EXPECT_EQ(answers[i], json(cases[i].valid)) << cases[i].name;
    EXPECT_EQ(ours->is_valid(cases[i].instance), cases[i].valid) << cases[i].name;
  }
}

TEST(Eligibility, OnlyListedAndAllowedAssetsAreEligibleAndTheWorkflowLearnsTheCatalog) {
  agent_test::FakeControl control;
  control.seed({"SOLUSDT", "XRPUSDT", "BTCUSDT"});
  const auto snapshot = mcp_test::listing({"BTCUSDT", "ETHUSDT", "SOLUSDT"});
  // Besides returning the assets that are both listed and allowed, the call hands the whole
  // listing to the workflow. Here BTCUSDT, ETHUSDT and SOLUSDT are listed, SOLUSDT, XRPUSDT and
  // BTCUSDT allowed, which leaves two.
  const auto eligible = mcp::eligible_assets(control, snapshot);
  EXPECT_EQ(eligible, (Names{"BTCUSDT", "SOLUSDT"}));  // catalog order; XRP is not listed
  EXPECT_EQ(control.flow.catalog(), (std::optional<Names>{{"BTCUSDT", "ETHUSDT", "SOLUSDT"}}));
  // The blocked assets are the listed ones that are not eligible, here ETHUSDT. XRPUSDT is allowed
  // but not listed and so appears nowhere.
  EXPECT_EQ(mcp::asset_visibility(snapshot, eligible).dump(),
            R"({"allowed":["BTCUSDT","SOLUSDT"],"asset_authority":"Only the user can allow assets in Settings, Markets.","blocked_by_your_limits":["ETHUSDT"],"listed":["BTCUSDT","ETHUSDT","SOLUSDT"]})");

  // Without a catalog nothing is listed; the workflow keeps the listing it learnt last.
  const exchange::ExchangeSnapshot empty;
  EXPECT_TRUE(mcp::eligible_assets(control, empty).empty());
  EXPECT_EQ(control.flow.catalog(), (std::optional<Names>{{"BTCUSDT", "ETHUSDT", "SOLUSDT"}}));
  // The listing is an empty array and not null, even when an eligible asset is passed in.
  EXPECT_EQ(mcp::asset_visibility(empty, {"BTCUSDT"})["listed"], json::array());
}

TEST(Eligibility, ASheetRunsToolListFollowsTheSnapshotAndIsEmptyWithoutOne) {
  mcp_test::AgentRun run;
  run.exchange->market = mcp_test::listing({"BTCUSDT", "ETHUSDT"});
  run.control->seed({"ETHUSDT"});
  ASSERT_TRUE(run.start(mcp::kLive, 0)) << run.failure;
  // Returns a copy, because the tool list passed in is a temporary that is gone after the
  // statement.
  const auto assets = [](const json& tools) {
    return named(tools, "propose_sheet")["inputSchema"]["properties"]["assets"]["properties"];
  };
  EXPECT_EQ(assets(run.list()).size(), 1u);
  EXPECT_TRUE(assets(run.list()).contains("ETHUSDT"));
  // The exchange fails only after the run has started and listed its tools, so the list is
  // narrowed anew on each request. The tool stays in the list, but with no asset to name.
  run.exchange->fail = true;
  EXPECT_EQ(assets(run.list()), json::object());
}

}  // namespace
