// The agent tool server as an outside MCP client sees it: the MCP TypeScript SDK's Client over its
// Streamable HTTP transport, run by Node against a real server for each run kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"

namespace {

using nlohmann::json;

// Runs the client script once and returns the JSON it prints. The token travels in the
// environment, which the child inherits, while the page folder, the server's URL and the calls go
// as arguments. A start that fails, a non-zero exit or output that isn't JSON throws, which fails
// the test.
json run_client(const mcp_test::AgentRun& run, const json& calls) {
  ::setenv("MAKER_MCP_TOKEN", run.token().c_str(), 1);
  // The arguments sit in single quotes for the shell, so no path, URL or call may contain one.
  // Standard error is folded into the output: a failure carries the script's own message, but a
  // successful run must print nothing except the JSON on either stream.
  const std::string command = "node '" + std::string(VELTRANO_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs' '" +
                              std::string(VELTRANO_SOURCE_DIR) + "/ui' '" + run.server->url + "' '" +
                              calls.dump() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run node");
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ::unsetenv("MAKER_MCP_TOKEN");
  if (status != 0) throw std::runtime_error("sdk_client.mjs failed: " + output);
  return json::parse(output);
}

// Each case starts a fresh server, so no state carries over from one run kind to the next. The
// tool lists are compared as JSON arrays, so their order counts as well as their content.
TEST(SdkClient, InitializesListsCallsAndPingsForEachRunKind) {
  struct Case {
    std::uint64_t kind;
    json calls;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {mcp::kConversation,
       json::array({{{"name", "get_market"}}, {{"name", "propose_sheet"}, {"arguments", {{"reason", "x"}}}}}),
       {"get_sheet_format", "get_catalog", "get_mandate", "get_market", "get_my_sheet", "get_my_fills", "get_pnl"}},
      {mcp::kLive, json::array({{{"name", "get_market"}}}),
       {"get_sheet_format", "get_catalog", "get_mandate", "preview_sheet", "get_market", "get_my_sheet",
        "get_my_fills", "get_pnl", "propose_sheet"}},
      {mcp::kTakeCompile, json::array({{{"name", "get_catalog"}}}),
       {"get_catalog", "get_market", "stage_take_draft"}},
      {mcp::kMakeSetup, json::array({{{"name", "get_catalog"}, {"arguments", {{"x", 1}}}}}),
       {"get_catalog", "get_market", "stage_subscription_filters", "stage_policy_proposal"}},
  };
  for (const auto& c : cases) {
    mcp_test::AgentRun run;
    run.exchange->market = mcp_test::listing({"BTCUSDT"});
    run.control->seed({"BTCUSDT"});
    // A setup run is identified by the id of the setup the controller holds; the other kinds take
    // 1.
    ASSERT_TRUE(run.start(c.kind, c.kind == mcp::kMakeSetup ? run.control->setup->setup_id() : 1))
        << run.failure;
    const json answer = run_client(run, c.calls);
    EXPECT_EQ(answer["server"], json({{"name", "zevud-ade"}, {"version", "0.1.0"}})) << c.kind;
    EXPECT_EQ(answer["tools"], json(c.tools)) << c.kind;
    EXPECT_EQ(answer["pinged"], true) << c.kind;
    ASSERT_EQ(answer["calls"].size(), c.calls.size()) << c.kind;
    if (c.kind == mcp::kConversation) {
      EXPECT_EQ(answer["calls"][0]["isError"], false);
      // The listing has a symbol but no price, status or volatility, so those fields are null.
      EXPECT_EQ(answer["calls"][0]["text"],
                R"([{"feed_status":null,"price":null,"realized_vol":null,"symbol":"BTCUSDT"}])");
      EXPECT_EQ(answer["calls"][1]["isError"], true);
      EXPECT_EQ(answer["calls"][1]["text"],
                "Conversation is read-only. Press Preview plan to build a plan, then Apply plan to submit.");
    }
    if (c.kind == mcp::kMakeSetup) {
      EXPECT_EQ(answer["calls"][0]["text"], "Read tools require an empty object");
    }
  }
}

}  // namespace
