// The agent exchange adapter's submission against the simulated exchange over real sockets on
// 127.0.0.1: a core signed in with a key of the simulated account, the real exchange client, the
// agent control with its own workflow (the exchange reads the withdrawals of a workflow of its own), and what the exchange received read back through
// its control port.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/adapter/core_agent_exchange.hpp"
#include "agent/agent_control.hpp"
#include "agent/run_scope.hpp"
#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "support/agent_workflow.hpp"
#include "util/json/json.hpp"

namespace exchange::real::agent_submit_test {

using nlohmann::json;

class AgentSubmit : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto k = key();
    account = *k.account_id;
    {
      const std::lock_guard lock(policy->mutex);
      test_support::seed_workflow(policy->workflow, folder.path(), account, agent::workflow::Saved::fresh());
    }
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(), std::make_unique<core_test::MemoryKeyStore>(keys),
        std::make_unique<core_test::MemorySignOutIntent>(marker), client, "My laptop", clock);
    ASSERT_TRUE(made->begin_sign_in());
    ASSERT_TRUE(run(made->finish_sign_in(std::move(k))));
    made->set_agent_control(agent);
    locked = std::make_shared<core::LockedCore>(std::move(made));
    ASSERT_TRUE(ready());
    client->set_sheet_policy_source(policy);
    agent->update_catalog(snapshot().symbols());
    // The core's first follow step settles what it keeps in step with the agent (enabled once
    // signed in, the listed assets its workflow allows), as the application's start does before
    // any run starts.
    locked->core->follow();
    ASSERT_TRUE(agent->current_settings().enabled);
    adapter = std::make_unique<agent::adapter::CoreAgentExchange>(locked, agent);
  }

  void TearDown() override {
    adapter.reset();
    locked.reset();
    ConnectionFixture::TearDown();
  }

  // A scope of a run started at the present settings generation.
  agent::run_scope::RunScope run_scope() const {
    return agent::run_scope::RunScope(agent->current_settings().generation);
  }

  util::Result<agent::adapter::SubmitResult> submit(agent::proposal::Proposal proposal,
                                                    const agent::run_scope::RunScope& scope) {
    return run(adapter->submit(std::move(proposal), scope));
  }

  // The sheet frames the exchange received, oldest first.
  std::vector<json> sheet_frames() {
    std::vector<json> out;
    for (const auto& entry : sim.received("ws")) {
      const std::string type = entry.value("type", "");
      if (type == "sheet" || type == "sheet_update") out.push_back(json::parse(entry.at("text").get<std::string>()));
    }
    return out;
  }

  // The assets the exchange was asked to quote, in the order asked.
  std::vector<std::string> quoted_on_exchange() {
    std::vector<std::string> out;
    for (const auto& frame : sheet_frames()) {
      for (const auto& [asset, params] : frame.at("payload").at("assets").items()) {
        if (!params.is_null()) out.push_back(asset);
      }
    }
    return out;
  }

  // Gives the connection task time to send what it holds, then what the exchange was asked to
  // quote.
  std::vector<std::string> quoted_after_a_while() {
    advance(2s);
    std::this_thread::sleep_for(100ms);
    return quoted_on_exchange();
  }

  bool quoted_eventually(const std::set<std::string>& assets) {
    return SimExchange::eventually([&] {
      const auto quoted = quoted_on_exchange();
      const std::set<std::string> seen(quoted.begin(), quoted.end());
      return std::ranges::includes(seen, assets);
    }, 5s, [&] { clock.advance(125ms); });
  }

  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    for (const auto& row : agent->history()) out.push_back(row.changed + ": " + row.reason);
    return out;
  }

  test_support::WorkflowFolder folder;
  std::string account;
  std::shared_ptr<agent::workflow::Guarded> policy = std::make_shared<agent::workflow::Guarded>();
  std::shared_ptr<agent::AgentControl> agent = agent::AgentControl::create();
  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  std::shared_ptr<core::LockedCore> locked;
  std::unique_ptr<agent::adapter::CoreAgentExchange> adapter;
};

// The refusal's sentence; "accepted" when the proposal was accepted.
std::string refusal(const util::Result<agent::adapter::SubmitResult>& sent) {
  return sent ? std::string("accepted") : sent.error();
}

// A first sheet for each asset: all six points, an edge and a size.
agent::proposal::Proposal first_sheets(std::initializer_list<const char*> symbols) {
  agent::proposal::Proposal proposal;
  for (const char* symbol : symbols) {
    auto& patch = proposal.assets[symbol];
    patch.vol = std::map<std::string, double>{{"1m", 0.5}, {"5m", 0.5}, {"15m", 0.5},
                                              {"1h", 0.5}, {"4h", 0.5}, {"1d", 0.5}};
    patch.edge = 0.01;
    patch.max_size = 2;
  }
  proposal.reason = "Open the majors";
  return proposal;
}

TEST_F(AgentSubmit, TwoAssetsAreSentRecordedAndAnswered) {
  const auto sent = submit(first_sheets({"ETHUSDT", "BTCUSDT"}), run_scope());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(util::json::to_text(*sent),
            R"({"accepted":true,"changed":["BTCUSDT","ETHUSDT"],"mode":"std-v1","provisional":true,"ttl_s":12})");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"ETHUSDT: Open the majors", "BTCUSDT: Open the majors"}));
  ASSERT_TRUE(quoted_eventually({"BTCUSDT", "ETHUSDT"}));
  // The proposal's reason went with them.
  EXPECT_TRUE(std::ranges::any_of(sheet_frames(), [](const json& frame) {
    return frame.at("payload").value("reason", "") == "Open the majors";
  }));
}

// One withdrawn asset refuses the whole proposal before anything is sent.
TEST_F(AgentSubmit, AWithdrawnAssetAmongSeveralSendsNothing) {
  {
    const std::lock_guard lock(agent->workflow_mutex());
    ASSERT_TRUE(agent->workflow().withdraw_assets({"ETHUSDT"}));
  }
  const auto sent = submit(first_sheets({"BTCUSDT", "ETHUSDT"}), run_scope());
  EXPECT_EQ(refusal(sent), "Asset withdrawn by you; Re-enable or Apply a plan first");
  EXPECT_TRUE(quoted_after_a_while().empty());
  EXPECT_TRUE(recorded().empty());
}

// The user changed the agent's selection after the run started: a new settings generation.
TEST_F(AgentSubmit, ANewSettingsGenerationInvalidatesTheRun) {
  const auto scope = run_scope();
  agent->change([](agent::Settings& settings) {
    settings.selection = agent::configuration::Selection{};
  });
  const auto sent = submit(first_sheets({"BTCUSDT"}), scope);
  EXPECT_EQ(refusal(sent), "Run invalidated: agent stopped, selection changed or signed out");
  EXPECT_TRUE(quoted_after_a_while().empty());
  EXPECT_TRUE(recorded().empty());
}

// The exchange client refuses the second update (the connection already counts that asset as
// withdrawn by the user, as it does when a withdrawal reaches it while a proposal is being sent):
// the first update stays sent and recorded, and the client's sentence is the answer.
TEST_F(AgentSubmit, TheSecondUpdateRefusedLeavesTheFirstSentAndRecorded) {
  {
    const std::lock_guard lock(policy->mutex);
    agent::workflow::Saved saved = agent::workflow::Saved::fresh();
    saved.withdrawn_by_you = {"ETHUSDT"};
    test_support::seed_workflow(policy->workflow, folder.path(), account, saved);
  }
  const auto sent = submit(first_sheets({"BTCUSDT", "ETHUSDT"}), run_scope());
  EXPECT_EQ(refusal(sent), "Asset withdrawn by you or withdrawal state unavailable");
  EXPECT_EQ(recorded(), std::vector<std::string>{"BTCUSDT: Open the majors"});
  ASSERT_TRUE(quoted_eventually({"BTCUSDT"}));
  const auto quoted = quoted_after_a_while();
  EXPECT_EQ(std::ranges::count(quoted, "ETHUSDT"), 0);
}

}  // namespace exchange::real::agent_submit_test
