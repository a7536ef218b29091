// The console's one-line summaries of tool calls and their results.
#include <gtest/gtest.h>

#include "mcp/summary.hpp"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Values that don't fit are dropped from the summary without an error, so a malformed call still
// gets a line. Tools other than the two sheet tools give "{}", and the name is matched with its
// case.
TEST(ToolSummaries, ArgumentsOfTheSheetToolsAndNothingElse) {
  struct Case {
    std::string tool;
    json arguments;
    std::string summary;
  };
  const json btc = {{"edge", 0.02}, {"max_size", 10}, {"vol", {{"5m", 0.6}, {"1m", 0.5}}}};
  // Edge has three decimals and vol two: 0.02 becomes 0.020 and 0.6 becomes 0.60. A size of 10.5
  // or -1 is left out while 0 is kept, and an edge given as a string or a vol given as an array is
  // left out too. An unknown horizon such as 2m leaves "vol []". Symbols in lower case, of 33
  // characters or starting with a digit lose their whole entry.
  const std::vector<Case> cases = {
      {"propose_sheet", {{"assets", {{"BTCUSDT", btc}}}},
       "assets [BTCUSDT: edge 0.020 size 10 vol [1m 0.50, 5m 0.60]]"},
      {"preview_sheet", {{"assets", {{"ETHUSDT", {{"max_size", 10.5}}}, {"BTCUSDT", {{"max_size", -1}}}}}},
       "assets [BTCUSDT: ; ETHUSDT: ]"},
      {"propose_sheet", {{"assets", {{"BTCUSDT", {{"vol", {0.5}}, {"edge", "0.1"}}}}}}, "assets [BTCUSDT: ]"},
      {"propose_sheet", {{"assets", {{"BTCUSDT", {{"vol", {{"2m", 1}}}}}}}}, "assets [BTCUSDT: vol []]"},
      {"propose_sheet",
       {{"assets",
         {{"btcusdt", btc}, {std::string(33, 'A'), btc}, {"1INCH", btc}, {"ETHUSDT", {{"edge", 1}}},
          {"SOLUSDT", {{"max_size", 0}}}}}},
       "assets [ETHUSDT: edge 1.000; SOLUSDT: size 0]"},
      {"preview_sheet", json::object(), "assets []"},
      {"preview_sheet", nullptr, "assets []"},
      {"propose_sheet", {{"assets", {1, 2}}}, "assets []"},
      {"get_market", {{"assets", {{"BTCUSDT", btc}}}}, "{}"},
      {"Propose_sheet", {{"assets", {{"BTCUSDT", btc}}}}, "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::tool_args_summary(c.tool, c.arguments), c.summary) << c.arguments;
}

TEST(ToolSummaries, ResultsByTool) {
  struct Case {
    std::string tool;
    json answer;
    std::string summary;
  };
  // In a market row a price that can't be used reads "No price yet" while the row stays: a missing
  // one, one of 33 characters, or 1e400, which is beyond the range of a double. A null or missing
  // volatility reads "Unavailable". Rows with a lower-case symbol or with no `symbol` disappear,
  // so an answer made only of such rows gives an empty summary.
  const std::vector<Case> cases = {
      {"get_pnl", json::object(), "Account profit and fees received"},
      {"get_catalog", json::object(), "Listed exchange assets and sheet horizons"},
      {"get_mandate", json::object(), "Standing mandate and human hard limits (read only)"},
      {"get_my_fills", json::object(), "Fills and positions received"},
      {"get_my_sheet", {{"assets", {{"A", 1}, {"B", 2}}}}, "2 assets"},
      {"get_my_sheet", {{"assets", json::array()}}, "0 assets"},
      {"propose_sheet", json::object(), "Accepted for submission; exchange acknowledgment pending"},
      {"preview_sheet", json::object(), "Valid preview only; no exchange submission"},
      {"get_sheet_format", json::object(), "std-v1 format, horizons, limits, fee and app-owned renewal"},
      {"stage_take_draft", json::object(), "Completed"},
      {"stage_subscription_filters", json::object(), "Completed"},
      {"stage_policy_proposal", json::object(), "Completed"},
      {"get_market",
       json::array({{{"symbol", "ETHUSDT"}, {"price", "2450.5"}, {"realized_vol", 0.61}},
                    {{"symbol", "BTCUSDT"}, {"realized_vol", nullptr}},
                    {{"symbol", "SOLUSDT"}, {"price", std::string(33, '1')}, {"realized_vol", 1}},
                    {{"symbol", "XRPUSDT"}, {"price", "1e400"}},
                    {{"symbol", "lower"}, {"price", "1"}},
                    {{"asset", "BTCUSDT"}, {"price", "1"}}}),
       "ETHUSDT 2450.50 \xc2\xb7 RV1h 0.61; BTCUSDT No price yet \xc2\xb7 RV1h Unavailable; SOLUSDT No "
       "price yet \xc2\xb7 RV1h 1.00; XRPUSDT No price yet \xc2\xb7 RV1h Unavailable"},
      {"get_market", json::array({{{"asset", "BTCUSDT"}, {"price", "1"}}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::tool_result_summary(c.tool, c.answer), c.summary) << c.tool;
}

TEST(ToolSummaries, AMarketAnswerIsSummarisedByItsFirst128Rows) {
  // Symbols run from A0 to A199, so the 128th row is A127 and A128 is the first one cut. The
  // trailing space in the second search ends the symbol, as it does in "A127 1.00".
  json rows = json::array();
  for (int i = 0; i < 200; ++i) rows.push_back({{"symbol", "A" + std::to_string(i)}, {"price", "1"}});
  const auto summary = mcp::tool_result_summary("get_market", rows);
  EXPECT_NE(summary.find("A127 1.00"), std::string::npos);
  EXPECT_EQ(summary.find("A128 "), std::string::npos);
}

}  // namespace
