// The agent from sign-in to the live sheet and through a crash, as the page drives it: the
// application without its window (headless_app: the set-up step's real core, agent control,
// workflow and tool servers) as a child process, the stand-in `codex` first on PATH with one
// script of steps per run kind, and the simulated exchange over real sockets on 127.0.0.1. The
// child is killed with SIGKILL and started again on the same data folder and keyring. Runs inside
// the private keyring session of agent_end_to_end_test.sh, whose fake browser approves the
// sign-in.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/support/sim_exchange.hpp"
#include "support/child_process.hpp"
#include "util/async/runtime.hpp"

namespace lib::agent_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using exchange::testing::SimExchange;
using nlohmann::json;
using namespace nlohmann::literals;
namespace fs = std::filesystem;

// One row of a sheet as the agent writes it: the six volatilities, the edge and the size.
json row(double edge) {
  return {{"vol", {{"1m", 0.8}, {"5m", 0.8}, {"15m", 0.8}, {"1h", 0.8}, {"4h", 0.8}, {"1d", 0.8}}},
          {"edge", edge},
          {"max_size", 2}};
}

constexpr const char* kWithdrawBlock =
    "I can take your BTC quotes off the sheet.\n```sheet-withdraw\n"
    R"({"scope":"assets","assets":["BTCUSDT"],"reason":"Withdraw BTC quotes"})"
    "\n```";

// The agent's turns by run kind: the preview stages BTC and ETH; the apply run first proposes
// other rows (refused: they are not the approved ones), then the approved preview; a chat reply
// proposes withdrawing BTC.
json script() {
  return {
      {"preview",
       {{{"say", "Quote BTC and ETH with a wide edge."}},
        {{"call", "preview_sheet"},
         {"arguments", {{"assets", {{"BTCUSDT", row(0.05)}, {"ETHUSDT", row(0.05)}}},
                        {"reason", "Quote BTC and ETH"}}}}}},
      {"apply",
       {{{"call", "propose_sheet"},
         {"arguments", {{"assets", {{"BTCUSDT", row(0.07)}, {"ETHUSDT", row(0.05)}}},
                        {"reason", "Wider BTC"}}}},
        {{"call", "propose_sheet"}, {"arguments", "$context.approved_preview"}}}},
      {"chat", {{{"say", kWithdrawBlock}}}},
  };
}

class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("VELTRANO_TEST_KEYRING");
    if (mode == nullptr || std::string_view(mode) != "daemon") {
      GTEST_SKIP() << "needs the keyring session of agent_end_to_end_test.sh";
    }
    sim = std::make_unique<SimExchange>(runtime);
    const std::string http = sim->http_url();
    std::ofstream(log.path() / "script.json") << script().dump();
    std::ofstream(codex_home.path() / "models_cache.json")
        << R"({"models":[{"slug":"gpt-6.2-sol","priority":1}]})";
    const std::string path = std::string(VELTRANO_SOURCE_DIR) + "/tests/fakes:" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"EXCHANGE_HTTP_URL", http},
             {"EXCHANGE_WS_URL", sim->ws_url()},
             {"SIGN_IN_URL", http.substr(0, http.rfind("/v1")) + "/desktop/sign-in"},
             {"ALLOW_INSECURE_LOCALHOST", "true"},
             {"PATH", path},
             {"CODEX_HOME", codex_home.path().string()},
             {"FAKE_AGENT_LOG", log.path().string()},
             {"FAKE_AGENT_SCRIPT", (log.path() / "script.json").string()}}) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // Starts the application on the data folder and waits until it is assembled.
  void start() {
    app = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{VELTRANO_HEADLESS_APP, data.path().string()}, true);
    const auto line = app->read_line(60s);
    ASSERT_TRUE(line) << "the application did not start";
    ASSERT_EQ(json::parse(*line).value("ready", false), true) << *line;
  }

  // The command's reply: {"ok": value} or {"err": value}.
  json call(const std::string& command, json args = json::object()) {
    const std::uint64_t id = ++calls;
    if (!app->write_line(json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump())) {
      ADD_FAILURE() << "the application does not read its commands";
      return {{"err", "gone"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = app->read_line(1s);
      if (!line) continue;
      const json reply = json::parse(*line, nullptr, false);
      if (reply.is_object() && reply.value("id", json()) == id) return reply;
    }
    ADD_FAILURE() << command << " gave no answer";
    return {{"err", "no answer"}};
  }
  // The successful reply's value; a failure of the test otherwise.
  json ok(const std::string& command, json args = json::object()) {
    const json reply = call(command, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", json());
  }

  json agent() { return ok("get_agent"); }
  json workflow() { return agent().value("workflow", json::object()); }
  // The turn with this id in the workflow's snapshot, or null.
  json turn(std::uint64_t id) {
    for (const auto& held : workflow().value("turns", json::array()))
      if (held.value("id", std::uint64_t{0}) == id) return held;
    return json::object();
  }

  // Waits (real time, at most `limit`) until `done` holds.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return SimExchange::eventually(done, limit);
  }

  // The sheet rows the exchange received, in the order received: (asset, row or null).
  std::vector<std::pair<std::string, json>> sheet_rows() {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& entry : sim->received("ws")) {
      const std::string type = entry.value("type", "");
      if (type != "sheet" && type != "sheet_update") continue;
      const auto frame = json::parse(entry.at("text").get<std::string>());
      for (const auto& [asset, params] : frame.at("payload").at("assets").items())
        out.emplace_back(asset, params);
    }
    return out;
  }

  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 1}};
  std::unique_ptr<SimExchange> sim;
  TempFolder data{"veltrano-end-to-end"};
  TempFolder log{"veltrano-end-to-end-agent"};
  TempFolder codex_home{"veltrano-end-to-end-codex"};
  std::unique_ptr<test_support::ChildProcess> app;
  std::uint64_t calls = 0;
};

TEST_F(AgentEndToEnd, FromSignInToTheLiveSheetThenAKillAndARestartKeepTheWorkflow) {
  start();
  // Signing in: the fake browser approves, the key goes to the keyring.
  json signed_in = call("sign_in");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  ASSERT_TRUE(eventually([&] {
    json snapshot = ok("get_snapshot");
    return snapshot.value("signedIn", false) &&
           snapshot["market"].value("connection", "") == "connected" &&
           !snapshot["market"].value("catalogAssets", json::array()).empty();
  })) << ok("get_snapshot").dump();

  // The agent program: found, notice, readiness check, connection with the assets.
  EXPECT_EQ(ok("refresh_agents"), nullptr);
  EXPECT_EQ(ok("acknowledge_agent_notice", {{"accepted", true}}), nullptr);
  json tested = ok("test_agent", {{"kind", "codex"}});
  ASSERT_EQ(tested["setup"].value("stage", ""), "connected") << tested.dump();
  EXPECT_EQ(ok("configure_agent", {{"kind", "codex"}, {"assets", {"BTCUSDT", "ETHUSDT"}}}),
            nullptr);
  // Settings, Markets: quote sheets allowed for BTC and ETH only, at most 5 each.
  json view = ok("asset_settings_view");
  json draft = view.value("preferences", json::object());
  ASSERT_TRUE(draft.contains("assets")) << view.dump();
  draft["quoteSheetsMode"] = "selected";
  for (auto& [symbol, asset] : draft["assets"].items()) asset["quoteSheets"] = false;
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    json& asset = draft["assets"][symbol];
    if (!asset.contains("customQuotes")) {
      // A new entry, as the screen makes one from the defaults.
      asset = {{"customQuotes", false},
               {"preMigrationSheetCap", draft.value("newAssetMaxSize", "")},
               {"preMigrationCustomCap", draft.value("newCustomAssetMaxSize", "")}};
    }
    asset["quoteSheets"] = true;
    asset["maxSize"] = "5";
  }
  json review =
      ok("review_asset_settings", {{"accountId", view.value("accountId", "")}, {"draft", draft}});
  ASSERT_TRUE(review.contains("token")) << review.dump();
  ok("apply_asset_settings",
     {{"request", {{"token", review["token"]}, {"confirmWidening", true}}}});
  EXPECT_EQ(workflow()["limits"]["allowedAssets"], json({"BTCUSDT", "ETHUSDT"}));

  // The plan preview: the agent stages BTC and ETH, the turn becomes ready.
  json previewing = ok("preview_agent_plan", {{"text", "Quote BTC and ETH"}});
  json started = previewing.value("/workflow/turns"_json_pointer, json::array());
  ASSERT_FALSE(started.empty()) << previewing.dump();
  const std::uint64_t plan_turn = started.back().at("id");
  ASSERT_TRUE(eventually([&] { return turn(plan_turn).value("state", "") == "ready"; }))
      << turn(plan_turn).dump();
  EXPECT_TRUE(sheet_rows().empty()) << "a preview sends nothing";

  // Applying: the other rows are refused and not sent, the approved ones reach the exchange.
  json applying = ok("apply_agent_plan", {{"turnId", plan_turn}});
  ASSERT_FALSE(applying["workflow"]["mandate"].is_null()) << applying.dump();
  const std::set<std::string> approved{"BTCUSDT", "ETHUSDT"};
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> seen;
    for (const auto& [asset, params] : sheet_rows()) seen.insert(asset);
    return seen == approved && !agent().value("running", true);
  })) << json(sheet_rows()).dump();
  for (const auto& [asset, params] : sheet_rows()) {
    EXPECT_EQ(params, row(0.05)) << asset << ": only the approved rows are sent";
  }
  // The agent's first proposal was refused, its second accepted.
  std::vector<bool> proposals;
  for (const auto& file : fs::directory_iterator(log.path())) {
    const std::string name = file.path().filename().string();
    if (!name.starts_with("codex-") || file.path().extension() != ".json") continue;
    json entry = json::parse(std::ifstream(file.path()));
    if (entry.value("/seen/run_kind"_json_pointer, "") != "apply") continue;
    for (const auto& reply : entry.value("replies", json::array())) {
      if (reply.value("/request/params/name"_json_pointer, "") != "propose_sheet") continue;
      json body = json::parse(reply.value("body", ""), nullptr, false);
      proposals.push_back(body.value("/result/isError"_json_pointer, true));
    }
  }
  EXPECT_EQ(proposals, (std::vector<bool>{true, false}));

  // A chat reply that ends in a withdrawal block proposes the withdrawal, with its token.
  json chatting = ok("send_agent_chat", {{"text", "Take BTC off the sheet"}});
  json chats = chatting.value("/workflow/turns"_json_pointer, json::array());
  ASSERT_FALSE(chats.empty()) << chatting.dump();
  const std::uint64_t chat_turn = chats.back().at("id");
  ASSERT_TRUE(eventually([&] { return turn(chat_turn).value("state", "") == "answered"; }))
      << turn(chat_turn).dump();
  json proposal = turn(chat_turn)["withdrawalProposal"];
  ASSERT_TRUE(proposal.is_object()) << turn(chat_turn).dump();
  EXPECT_EQ(proposal["assets"], json({"BTCUSDT"}));
  EXPECT_FALSE(proposal.value("token", "").empty());
  ASSERT_TRUE(eventually([&] { return !agent().value("running", true); }));

  // The process that holds the workflow file is killed; the next start reads it back.
  json before = workflow();
  app->kill();
  start();
  // Once signed in again and the catalog is known, the limits resolve as before.
  ASSERT_TRUE(eventually([&] {
    json now = workflow();
    return now["mandate"] == before["mandate"] && now["limits"] == before["limits"];
  })) << workflow().dump();
  json after = workflow();
  EXPECT_EQ(after["mandateVersions"], before["mandateVersions"]);
  EXPECT_EQ(after["conversations"], before["conversations"]);
  EXPECT_EQ(after["messages"], before["messages"]);
  EXPECT_EQ(after["limits"], before["limits"]);
  EXPECT_EQ(after["revision"], before["revision"]);
  // The plan's turn and the chat's, rebuilt from the saved messages.
  std::vector<std::uint64_t> ids;
  for (const auto& held : after["turns"]) {
    ids.push_back(held.value("id", std::uint64_t{0}));
    EXPECT_EQ(held.value("state", ""), "restored") << held.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{plan_turn, chat_turn}));
  app->stop();
}

}  // namespace
}  // namespace lib::agent_end_to_end_test
