// The whole road of one routed RFQ priced by an agent: the pricing decision, the real pool with the
// certified calculation engine (its self-check runs, so these tests run in a network namespace of
// their own: ctest starts them so), the tool server, and each fake agent program; the Make lane's
// sink and market are stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/rfq/orchestration/dispatch.hpp"
#include "agent/support/codex_features.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/profile/command.hpp"
#include "mcp/support/rfq_server.hpp"

namespace {

using agent::detection::CliKind;
using lane_b::make::types::HandlingMode;
using nlohmann::json;
namespace orchestration = agent::rfq::orchestration;

bool isolated_network() {
  const char* value = std::getenv("VELTRANO_ISOLATED_NETWORK");
  return value && std::string_view(value) == "1";
}

class Road : public ::testing::Test {
 protected:
  mcp_test::Io io;
  mcp_test::FakeAgents agents;
  std::shared_ptr<agent::rfq::Pool> pool;
  mcp_test::Priced priced = mcp_test::priced();

  void SetUp() override {
    if (!isolated_network()) GTEST_SKIP() << "runs in its own network namespace (ctest starts it so)";
    // The process's own certification: discovery and the self-check.
    pool = agent::rfq::Pool::create();
    ASSERT_TRUE(pool->resume_after_reconciliation(true));
  }

  // Dispatches with the program and checks what every road shares; the program's logged turn.
  json price_with(CliKind kind) {
    agents.scenario("rfq_quote");
    const auto outcome = io.await(orchestration::dispatch(priced.pricing, pool, HandlingMode::automatic,
                                                          std::nullopt, agents.program(kind)));
    EXPECT_TRUE(outcome) << orchestration::to_text(outcome.error());
    if (outcome) {
      EXPECT_EQ(outcome->dump(), R"({"completed":true,"filled":false})");
    }
    EXPECT_EQ(pool->calculation_check_status(), "ready");

    // The sink got exactly the fake's terms: 40 % of the 200 USD maximum payout, valid 30 s from
    // the market's time, one band at the RFQ asset's price.
    EXPECT_EQ(priced.sink->started, 1);
    EXPECT_EQ(priced.sink->submitted.size(), 1u);
    if (!priced.sink->submitted.empty()) {
      const auto& terms = priced.sink->submitted[0];
      EXPECT_EQ(terms.premium.micros(), 80000000u);
      EXPECT_EQ(terms.valid_until, rfq_test::kNow + 30000);
      EXPECT_EQ(terms.bands, (std::vector<exchange::custom::Band>{{"BTCUSDT", "100000", "50"}}));
    }
    const auto turns = agents.turns();
    EXPECT_EQ(turns.size(), 1u);
    if (turns.empty()) return json::object();
    const auto& turn = turns[0];
    // The calculation ran in the sandbox on the RFQ's inputs.
    const auto calculated = mcp_test::tool_texts(turn, "calculation");
    EXPECT_EQ(calculated.size(), 1u);
    if (!calculated.empty()) {
      const auto output = json::parse(calculated[0]);
      EXPECT_EQ(output["text"], "80.000000");
      EXPECT_GT(output["peakMemoryMb"].get<std::uint64_t>(), 0u);
    }
    // Every reply the program got was admitted.
    for (const auto& reply : turn["replies"]) {
      const auto status = reply["status"].get<int>();
      EXPECT_TRUE(status == 200 || status == 202) << reply.dump();
    }
    // The token is in no argument.
    const auto token = turn["seen"]["token"].get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    for (const auto& arg : turn["argv"]) EXPECT_EQ(arg.get<std::string>().find(token), std::string::npos);
    // Afterwards the configuration folder is gone and the server refuses connections.
    EXPECT_FALSE(std::filesystem::exists(turn["seen"]["config_folder"].get<std::string>()));
    const auto url = turn["seen"]["url"].get<std::string>();
    EXPECT_FALSE(mcp_test::Client(static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1))))
                     .connected());
    return turn;
  }
};

TEST_F(Road, CodexPricesTheRfqThroughTheToolServer) {
  const auto turn = price_with(CliKind::codex);
  ASSERT_TRUE(turn.contains("argv"));
  std::vector<std::string> args;
  for (std::size_t i = 1; i < turn["argv"].size(); ++i) args.push_back(turn["argv"][i].get<std::string>());
  const auto url = turn["seen"]["url"].get<std::string>();
  const auto catalog = turn["seen"]["config_folder"].get<std::string>() + "/models.json";

  std::vector<std::string> expected = {"-m", "gpt-6.2-sol", "--no-daemon", "-a", "never", "exec",
                                       "--ignore-user-config", "--ignore-rules", "--ephemeral",
                                       "--skip-git-repo-check", "--sandbox", "read-only", "--json"};
  for (const auto& setting : std::vector<std::string>{
           R"(web_search="disabled")", "tools.update_plan.enabled=false",
           "tools.experimental_request_user_input.enabled=false",
           "model_catalog_json=" + json(catalog).dump(), "project_doc_max_bytes=0",
           "plugins._default.enabled=false", "mcp_servers.maker.url=" + json(url).dump(),
           R"(mcp_servers.maker.bearer_token_env_var="MAKER_MCP_TOKEN")",
           R"(mcp_servers.maker.enabled_tools=["get_rfq","get_catalog","get_market","get_recent_closes",)"
           R"("calculation","price_with_policy","submit_quote"])",
           "mcp_servers.maker.required=true"}) {
    expected.push_back("-c");
    expected.push_back(setting);
  }
  for (const auto feature : agent_test::kCodexFeaturesOff) {
    expected.push_back("-c");
    expected.push_back("features." + std::string(feature) + "=false");
  }
  expected.push_back("-c");
  expected.push_back("features.skip_host_skill_discovery=true");
  expected.push_back(std::string(agent::rfq::profile::kPromptWithSink));
  EXPECT_EQ(args, expected);
  EXPECT_EQ(args.back().size(), 744u);

  // The token only in the environment; the catalog in the run's own folder.
  EXPECT_EQ(turn["env"]["MAKER_MCP_TOKEN"], turn["seen"]["token"]);
  EXPECT_EQ(turn["seen"]["config_listing"], json::array({"models.json"}));
}

TEST_F(Road, ClaudeCodePricesTheRfqThroughTheToolServer) {
  const auto turn = price_with(CliKind::claude);
  ASSERT_TRUE(turn.contains("argv"));
  std::vector<std::string> args;
  for (std::size_t i = 1; i < turn["argv"].size(); ++i) args.push_back(turn["argv"][i].get<std::string>());
  const auto config = turn["seen"]["config_folder"].get<std::string>() + "/mcp-config.json";
  const std::vector<std::string> expected = {
      "-p", "--output-format", "stream-json", "--tools", "", "--strict-mcp-config",
      "--setting-sources", "", "--settings", R"({"disableAllHooks":true,"enabledPlugins":{}})",
      "--no-chrome", "--disable-slash-commands", "--no-session-persistence", "--permission-mode",
      "dontAsk", "--verbose", "--mcp-config", config, "--allowedTools",
      "mcp__maker__get_rfq,mcp__maker__get_catalog,mcp__maker__get_market,"
      "mcp__maker__get_recent_closes,mcp__maker__calculation,mcp__maker__price_with_policy,"
      "mcp__maker__submit_quote",
      "--", std::string(agent::rfq::profile::kPromptWithSink)};
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(std::filesystem::path(config).is_absolute());
  EXPECT_TRUE(std::filesystem::path(config).parent_path().filename().string().starts_with("rfq-native-config-"));

  // The token only in the private file, which no other user can read; no model catalog made.
  EXPECT_EQ(turn["seen"]["mcp_config_mode"], "600");
  EXPECT_EQ(turn["seen"]["config_listing"], json::array({"mcp-config.json"}));
  EXPECT_FALSE(turn["env"].contains("MAKER_MCP_TOKEN"));
  EXPECT_EQ(turn["env"]["CLAUDE_CODE_DISABLE_CLAUDE_MDS"], "1");
  EXPECT_EQ(turn["env"]["CLAUDE_CODE_DISABLE_AUTO_MEMORY"], "1");
  for (const auto& [name, value] : turn["env"].items())
    EXPECT_EQ(value.get<std::string>().find(turn["seen"]["token"].get<std::string>()), std::string::npos) << name;
}

}  // namespace
