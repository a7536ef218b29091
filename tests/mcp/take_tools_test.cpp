// The Take compile run's three tools: the inlined stage schema, its validator, and the calls.
#include <gtest/gtest.h>

#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"
#include "mcp/support/ajv.hpp"
#include "mcp/take/tools.hpp"
#include "exchange/custom/schema/embedded.hpp"
#include "util/json_schema/validator.hpp"

namespace {

using nlohmann::json;

// Every member name anywhere in `value`.
void collect_keys(const json& value, std::set<std::string>& into) {
  // Only member names are collected: a string value that happens to read "$ref" adds nothing.
  // Scalars end the recursion, and the set folds repeated names into one.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      into.insert(key);
      collect_keys(member, into);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_keys(element, into);
  }
}

// Size, payout and strike are decimal strings while the expiry is a plain integer.
json structure() {
  return json::parse(R"({"version":"structure/v1","size":"2","expiry":1800000000000,
      "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","payout_usd":"100",
      "strike":"60000"}]}})");
}

// The one draft the tests start from: it passes the stage schema as it is, and its id and revision
// are the ones the TakeRun fixture's run accepts. Tests copy it and change one member, so a change
// here reaches nearly every case below.
json draft() {
  return json{{"draft_id", "draft-1"}, {"revision", 1}, {"structure", structure()}, {"side", "buy"},
              {"quote_window_s", 60}};
}

TEST(TakeSchemas, TheStageSchemaInlinesTheStructureDocumentToDepth18) {
  const json tools = mcp::take::schemas();
  // Fatal, because tools[0] and tools[2] are indexed below.
  ASSERT_EQ(tools.size(), 3u);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"get_catalog", "get_market", "stage_take_draft"}));
  // nlohmann::json keeps object members sorted by name, so the dumped text does not depend on the
  // order in which the descriptor was built.
  EXPECT_EQ(tools[0].dump(),
            R"({"description":"Read only: listed Take asset/source/settlement/tick contexts. No maker limits or account data.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"get_catalog"})");
  const json& stage = tools[2]["inputSchema"];
  // Arrays compare element by element, so this pins the order of the required names as well as
  // their presence.
  EXPECT_EQ(stage["required"], json({"draft_id", "revision", "structure", "side", "quote_window_s"}));
  std::set<std::string> keys;
  collect_keys(stage, keys);
  // The keys come from every level of the stage schema, so a reference left deep inside the
  // structure fails here as surely as one at the top.
  for (const char* gone : {"$ref", "$defs", "$id", "$schema"}) EXPECT_FALSE(keys.contains(gone)) << gone;
  for (const char* kept : {"title", "description", "type", "properties", "required", "additionalProperties"})
    EXPECT_TRUE(stage["properties"]["structure"].contains(kept)) << kept;

  // The deepest expansion goes 18 levels below its start: from level 14 it still fits under the
  // limit of 32, from level 15 it does not.
  const json document = json::parse(*exchange::custom::schema::embedded::text("structure"));
  // 14 + 18 = 32 is still accepted, so the limit itself is allowed; 15 + 18 = 33 is refused with
  // an error and not with a schema cut short.
  EXPECT_TRUE(mcp::take::expand(document, "structure.json", 14).has_value());
  const auto too_deep = mcp::take::expand(document, "structure.json", 15);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "Take structure schema recursion");
}

TEST(TakeSchemas, ReferencesResolveInTheirOwnDocumentAndKeepWhatIsWrittenBesideThem) {
  // shared.json's sheet_id is {"$ref":"#/$defs/id","description":…}: the empty document part means
  // shared.json, and its own description replaces the one of "id".
  const auto sheet = mcp::take::expand(json{{"$ref", "shared.json#/$defs/sheet_id"}}, "structure.json", 0);
  ASSERT_TRUE(sheet) << sheet.error();
  // The type and both lengths come from "id", one reference further on. Looking that second
  // reference up in structure.json, the document named in the call, would be wrong: the current
  // document has to change when a reference leads into another one.
  EXPECT_EQ(*sheet, json({{"type", "string"},
                          {"minLength", 1},
                          {"maxLength", 128},
                          {"description", "A sheet owned by one API key, not an account-wide sheet."}}));
  struct Case {
    json value;
    std::string error;
  };
  // The first two cases name a document that may not be referenced; the URL ends in shared.json
  // and is still refused, so a matching ending is not enough. The last two name a permitted
  // document but their pointer finds nothing: "nothing" is not defined, and "$defs/id" lacks the
  // slash a JSON pointer starts with.
  for (const auto& c : std::vector<Case>{
           {{{"$ref", "error.json#/properties/code"}}, "Unsupported Take structure schema reference"},
           {{{"$ref", "https://example.test/shared.json#/$defs/id"}}, "Unsupported Take structure schema reference"},
           {{{"$ref", "shared.json#/$defs/nothing"}}, "Missing Take structure schema reference"},
           {{{"$ref", "shared.json#$defs/id"}}, "Missing Take structure schema reference"}}) {
    const auto expanded = mcp::take::expand(c.value, "structure.json", 0);
    ASSERT_FALSE(expanded) << c.value;
    EXPECT_EQ(expanded.error(), c.error) << c.value;
  }
}

// The drafts go through the validator built in C++ and through Ajv with the published schema. Both
// are held to the same expected column, so a failure also tells which of the two strayed.
TEST(TakeSchemas, TheStageValidatorAndAjvAgreeOnDrafts) {
  const auto validator = mcp::take::stage_schema();
  ASSERT_TRUE(validator) << validator.error();
  struct Case {
    std::string name;
    json draft;
    bool valid;
  };
  // This case has to pass for the invalid ones to mean anything: each of those differs from it in
  // one member, which must then be the reason for the refusal.
  std::vector<Case> cases = {{"a complete draft", draft(), true}};
  // Works on a fresh draft each time, so no change leaks into the next case. Assigning through the
  // key also adds a member that draft() lacks, which is how "echo" and "limit_premium_usd" get in.
  const auto with = [](const char* key, json value) {
    json changed = draft();
    changed[key] = std::move(value);
    return changed;
  };
  cases.push_back({"side hold", with("side", "hold"), false});
  cases.push_back({"a window of 5 s", with("quote_window_s", 5), false});
  // 600 passes and 601 fails, which fixes the upper end of the window. At the lower end the cases
  // show only that 5 is too short and 60 is enough.
  cases.push_back({"a window of 601 s", with("quote_window_s", 601), false});
  cases.push_back({"a window of 600 s", with("quote_window_s", 600), true});
  cases.push_back({"revision 0", with("revision", 0), false});
  cases.push_back({"an empty draft id", with("draft_id", ""), false});
  // Together with the empty id above and the 128 below, this brackets the permitted length at 1 to
  // 128.
  cases.push_back({"a draft id of 129", with("draft_id", std::string(129, 'd')), false});
  cases.push_back({"a draft id of 128", with("draft_id", std::string(128, 'd')), true});
  cases.push_back({"an extra key", with("echo", "mine"), false});
  // The premium is optional, since the complete draft passes without it. When given it is a
  // decimal string, and even a plus sign is refused.
  cases.push_back({"a limit premium", with("limit_premium_usd", "12.5"), true});
  cases.push_back({"a limit premium with a sign", with("limit_premium_usd", "+12"), false});
  json without = draft();
  without.erase("structure");
  cases.push_back({"no structure", without, false});

  // All questions go to Ajv in one batch, and answers[i] belongs to cases[i], so both loops must
  // keep the order of the cases.
  json asked = json::array();
  const json schema = mcp::take::schemas()[2]["inputSchema"];
  for (const auto& c : cases) asked.push_back({{"schema", schema}, {"instance", c.draft}});
  const json answers = mcp_test::ask_ajv(asked);
  // A short answer has to stop the test here: reading a const json array past its end is
  // undefined.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*validator)->is_valid(cases[i].draft), cases[i].valid) << cases[i].name;
    EXPECT_EQ(answers[i], json(cases[i].valid)) << cases[i].name;
  }
}

// A Take compile run started against fakes. Tests steer it through compile()->checks, where they
// set a refusal or read which drafts were validated, and talk to it through run.
class TakeRun : public ::testing::Test {
 protected:
  mcp_test::AgentRun run;
  // Returns the compile held by the control, not the one the workflow currently holds. The two
  // differ once a test has replaced the workflow's compile.
  std::shared_ptr<agent_test::FakeCompile> compile() { return run.control->compile; }

  void SetUp() override {
    auto& market = compile()->checks.market;
    // The second asset has no tick size, no price and no feed status, so that the answers have to
    // show null for each.
    market.take_assets.edit() = {lane_b::take::TakeAsset{{"BTCUSDT", "binance-spot", "spot_close"}, "0.5"},
                                 lane_b::take::TakeAsset{{"ETHUSDT", "binance-spot", "spot_close"}, std::nullopt}};
    // BTCUSDT is priced twice on purpose: get_market answers "60000.5", so the first entry wins.
    market.prices = {{"BTCUSDT", "60000.5"}, {"BTCUSDT", "1"}};
    market.feed_status = {{"BTCUSDT", exchange::FeedLiveness::live, "2026-01-01T00:00:00Z", 3}};
    // A fatal failure in SetUp keeps the test body from running against a server that never
    // started.
    ASSERT_TRUE(run.start(mcp::kTakeCompile, 1)) << run.failure;
  }
};

TEST_F(TakeRun, ReadsAnswerFromTheValidatorsSnapshot) {
  std::vector<std::string> names;
  for (const auto& tool : run.list()) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"get_catalog", "get_market", "stage_take_draft"}));
  // The call has no "arguments" at all, which a read accepts. The pair holds the error flag first
  // and the text second.
  EXPECT_EQ(run.tool_params({{"name", "get_catalog"}}),
            std::make_pair(false, std::string(R"({"assets":[{"asset":"BTCUSDT","settlement":"spot_close","source":"binance-spot","tick_size":"0.5"},{"asset":"ETHUSDT","settlement":"spot_close","source":"binance-spot","tick_size":null}],"authority":"Public catalog only; stage_take_draft validates bounds natively."})")));
  EXPECT_EQ(run.tool("get_market", json::object()),
            std::make_pair(false, std::string(R"([{"asset":"BTCUSDT","feed_status":{"since":"2026-01-01T00:00:00Z","status":"live","symbol":"BTCUSDT"},"price":"60000.5"},{"asset":"ETHUSDT","feed_status":null,"price":null}])")));
  // The refusal is set after the run has started, so the snapshot is asked for at the call, and
  // its text reaches the caller unchanged as a tool error.
  compile()->checks.snapshot_refusal = "Sign in to Take before describing";
  EXPECT_EQ(run.tool("get_catalog", json::object()),
            std::make_pair(true, std::string("Sign in to Take before describing")));
}

// Several inputs break two rules at once, and the message shows which check ran first. The token
// in a read is also a non-empty object, yet the token answer wins; the invalid draft also lacks
// the right id and revision, yet the field answer wins.
TEST_F(TakeRun, RefusalsComeInTheirOrder) {
  const std::string token = run.token();
  json with_token = draft();
  // The prefix makes the token only part of the string, so comparing whole values would miss it.
  // The id is also not the run's own, which shows that the token check precedes the id check.
  with_token["draft_id"] = "x" + token;
  struct Case {
    std::string name;
    json params;
    std::string answer;
  };
  // An explicit null counts as a wrong argument for a read, although leaving "arguments" out is
  // accepted.
  const std::vector<Case> cases = {
      {"a sheet tool", {{"name", "propose_sheet"}, {"arguments", json::object()}},
       "Take compiler only allows get_catalog, get_market and stage_take_draft"},
      {"no name", {{"arguments", json::object()}},
       "Take compiler only allows get_catalog, get_market and stage_take_draft"},
      {"get_mandate", {{"name", "get_mandate"}}, "Take compiler only allows get_catalog, get_market and stage_take_draft"},
      {"a read with an argument", {{"name", "get_catalog"}, {"arguments", {{"x", 1}}}}, "This tool takes an empty object"},
      {"a read with null", {{"name", "get_market"}, {"arguments", nullptr}}, "This tool takes an empty object"},
      {"the token in a read", {{"name", "get_catalog"}, {"arguments", {{"x", token}}}},
       "Keep capability material out of drafts"},
      {"the token inside the draft", {{"name", "stage_take_draft"}, {"arguments", with_token}},
       "Keep capability material out of drafts"},
      {"an invalid draft", {{"name", "stage_take_draft"}, {"arguments", {{"side", "hold"}}}}, "Invalid Take draft fields"},
      {"another revision", {{"name", "stage_take_draft"}, {"arguments", [] {
                               json d = draft();
                               d["revision"] = 2;
                               return d;
                             }()}},
       "Take draft id or revision changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run.tool_params(c.params), std::make_pair(true, c.answer)) << c.name;
  // None of the refusals ends the run's work or gets as far as the compile's own checks: the
  // outcome stays unset and no draft was recorded.
  EXPECT_FALSE(run.server->outcome->load());
  EXPECT_TRUE(compile()->checks.validated.empty());
}

TEST_F(TakeRun, OneDraftIsStagedAfterARefusalAndASecondIsRefused) {
  compile()->checks.refusal = "Expiry is outside the exchange window";
  EXPECT_EQ(run.tool("stage_take_draft", draft()),
            std::make_pair(true, std::string("Expiry is outside the exchange window")));
  // The refused draft has not used up the run's single stage, so the same draft can be sent again.
  compile()->checks.refusal.reset();
  const auto [failed, text] = run.tool("stage_take_draft", draft());
  ASSERT_FALSE(failed) << text;
  const json answer = json::parse(text);
  // Staging only produces a candidate: the answer says outright that nothing was accepted or
  // submitted.
  EXPECT_EQ(answer["accepted"], false);
  EXPECT_EQ(answer["submitted"], false);
  // The draft sent has no "echo", and the schema would refuse one, so this value cannot be a copy
  // of the input.
  EXPECT_EQ(answer["candidate"]["echo"], "staged");
  EXPECT_EQ(answer["candidate"]["quote_window_s"], 60);
  EXPECT_TRUE(run.server->outcome->load());
  EXPECT_EQ(run.tool("stage_take_draft", draft()),
            std::make_pair(true, std::string("A draft was already staged")));
  // Three calls leave one entry. The last call in particular is turned away before it can add
  // another.
  EXPECT_EQ(compile()->checks.validated.size(), 1u);
}

TEST_F(TakeRun, ARunWhoseCompileWasReplacedOrCancelledIsOver) {
  const auto newer = std::make_shared<agent_test::FakeCompile>(2);
  {
    // The flow is changed with the control's mutex held, and the block releases it before the tool
    // call.
    const std::lock_guard lock(run.control->mutex);
    run.control->flow.replace_take_compile(newer);  // the workflow now holds a newer compile
  }
  EXPECT_EQ(run.tool("get_catalog", json::object()), std::make_pair(true, std::string("Take draft scope ended")));
  {
    const std::lock_guard lock(run.control->mutex);
    // Puts the run's own compile back, so the refusal below can only come from the cancellation
    // and not from the replacement above.
    run.control->flow.replace_take_compile(compile());
  }
  compile()->cancel();
  EXPECT_EQ(run.tool("stage_take_draft", draft()), std::make_pair(true, std::string("Take draft scope ended")));
}

}  // namespace
