// The core's steps on the agent workflow of an attached agent control: binding it to the prepared
// account (whose own asset list then decides the quote assets), the exchange's catalog passed on,
// the agent's assets handed to the exchange client by the follow step, and the agent half of
// choosing the quote assets (the one-time import, the hard limits' allowed assets).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "assets/asset_info.hpp"
#include "core/support/fakes.hpp"
#include "util/support/temp_dir.hpp"

namespace core_test::agent_workflow_steps_test {
namespace {

using agent::workflow::HardLimits;
using Symbols = std::vector<std::string>;

class AgentWorkflowSteps : public ::testing::Test {
 protected:
  template <typename F>
  decltype(auto) with_workflow(F&& body) {
    const std::lock_guard lock(control->workflow_mutex());
    return body(control->workflow());
  }

  void SetUp() override {
    with_workflow([&](agent::workflow::Workflow& w) { w.configure(folder()); });
    h.core->set_agent_control(control);
  }

  std::filesystem::path folder() const { return dir.path() / "agent-workflows" / "real"; }

  // Saves limits for the account as an earlier run would have, then lets the next binding load
  // the file afresh.
  void save_limits(const std::string& account, const Symbols& allowed) {
    with_workflow([&](agent::workflow::Workflow& w) {
      ASSERT_TRUE(w.bind(std::string_view(account)));
      HardLimits limits;
      limits.allowed_assets = allowed;
      for (const auto& symbol : allowed) limits.max_sizes[symbol] = 5;
      limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
      ASSERT_TRUE(w.set_limits(limits));
      w.configure(folder());
    });
  }

  void list(const Symbols& symbols) {
    h.exchange->change([&](exchange::ExchangeSnapshot& s) {
      std::vector<assets::AssetInfo> listed;
      for (const auto& symbol : symbols) {
        listed.push_back(assets::AssetInfo{symbol, "USDT", "0.01"});
      }
      s.catalog_assets = std::move(listed);
    });
  }

  Harness h;
  util_test::TempDir dir;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
};

TEST_F(AgentWorkflowSteps, PreparingAnAccountBindsTheWorkflowToIt) {
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  with_workflow([](agent::workflow::Workflow& w) {
    EXPECT_EQ(w.account_key(), "acct-1");
    EXPECT_FALSE(w.error());
  });
  // A fresh workflow has no asset list of its own: the quote assets stay.
  EXPECT_EQ(h.core->quote_assets(), Symbols{"BTCUSDT"});
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), Symbols{"BTCUSDT"});
}

TEST_F(AgentWorkflowSteps, AnAccountWithItsOwnLimitsDecidesTheQuoteAssetsWhenBoundAnew) {
  save_limits("acct-1", {"ETHUSDT", "SOLUSDT"});
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  EXPECT_EQ(h.core->quote_assets(), (Symbols{"ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), (Symbols{"ETHUSDT", "SOLUSDT"}));

  // Preparing the bound account again binds nothing anew: the user's later choice stays.
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"ETHUSDT"})));
  ASSERT_TRUE(h.core->prepare_account(key("key-1", "acct-1")));
  EXPECT_EQ(h.core->quote_assets(), Symbols{"ETHUSDT"});
}

TEST_F(AgentWorkflowSteps, TheFollowStepBindsWithoutAnAccountAndPassesTheCatalogOn) {
  h.core->follow();
  with_workflow([](agent::workflow::Workflow& w) {
    EXPECT_EQ(w.error(), "Account identity unavailable; agent workflow is paused");
    EXPECT_FALSE(w.catalog());
  });
  list({"BTCUSDT", "ETHUSDT"});
  h.core->follow();
  with_workflow(
      [](agent::workflow::Workflow& w) { EXPECT_EQ(w.catalog(), (Symbols{"BTCUSDT", "ETHUSDT"})); });
}

TEST_F(AgentWorkflowSteps, TheFollowStepHandsTheAgentsAssetsToTheExchangeUntilAccepted) {
  list({"BTCUSDT", "ETHUSDT"});
  h.core->follow();
  EXPECT_TRUE(h.exchange->quote_assets_tried.empty());  // signed out

  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.exchange->quote_assets_fail = "Exchange did not accept the quote assets";
  h.core->follow();
  ASSERT_EQ(h.exchange->quote_assets_tried, (std::vector<Symbols>{{"BTCUSDT", "ETHUSDT"}}));
  EXPECT_FALSE(h.core->applied_quote_assets());
  // A refused handoff is tried again at the next follow step, though nothing else moved.
  h.exchange->quote_assets_fail.reset();
  h.core->follow();
  EXPECT_EQ(h.exchange->quote_assets_tried.size(), 2u);
  EXPECT_EQ(h.core->applied_quote_assets(), (Symbols{"BTCUSDT", "ETHUSDT"}));
  // The same list is not sent again; another order is.
  h.core->follow();
  EXPECT_EQ(h.exchange->quote_assets_tried.size(), 2u);
  list({"ETHUSDT", "BTCUSDT"});
  h.core->follow();
  ASSERT_EQ(h.exchange->quote_assets_tried.size(), 3u);
  EXPECT_EQ(h.exchange->quote_assets_tried.back(), (Symbols{"ETHUSDT", "BTCUSDT"}));
}

TEST_F(AgentWorkflowSteps, ChoosingQuoteAssetsImportsThemIntoANeverChangedWorkflow) {
  list({"BTCUSDT", "ETHUSDT", "SOLUSDT"});
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"ETHUSDT", "XRPUSDT"})));
  // Only the listed ones reach the exchange; the workflow now allows exactly the requested ones.
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), Symbols{"ETHUSDT"});
  EXPECT_EQ(h.core->quote_assets(), (Symbols{"ETHUSDT", "XRPUSDT"}));
  with_workflow([](agent::workflow::Workflow& w) {
    EXPECT_EQ(w.saved().revision, 1u);
    EXPECT_EQ(w.saved().limits.allowed_assets, (Symbols{"ETHUSDT", "XRPUSDT"}));
  });
  EXPECT_EQ(control->current_settings().assets, Symbols{"ETHUSDT"});

  // Once changed, the workflow's limits decide: an asset they do not allow is not sent.
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"BTCUSDT", "ETHUSDT"})));
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), Symbols{"ETHUSDT"});
  EXPECT_EQ(h.core->quote_assets(), (Symbols{"BTCUSDT", "ETHUSDT"}));
  with_workflow([](agent::workflow::Workflow& w) { EXPECT_EQ(w.saved().revision, 1u); });
}

TEST_F(AgentWorkflowSteps, AnImportThatCannotBeSavedRefusesTheChoiceAndChangesNothing) {
  list({"BTCUSDT", "ETHUSDT"});
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.core->follow();  // the catalog recorded
  const std::size_t sent = h.exchange->quote_assets_sent.size();
  // A file where the workflow folder was.
  std::filesystem::remove_all(folder());
  std::ofstream(folder()) << "x";
  const auto refused = h.run(h.core->set_quote_assets({"ETHUSDT"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not create local strategy storage");
  EXPECT_EQ(h.core->quote_assets(), Symbols{"BTCUSDT"});
  EXPECT_EQ(h.exchange->quote_assets_sent.size(), sent);
  with_workflow([](agent::workflow::Workflow& w) { EXPECT_EQ(w.saved().revision, 0u); });
}

// A snapshot only reads; each change of what the core follows moves the revision by one and
// reaches the agent once, whichever reader takes snapshots in between.
TEST_F(AgentWorkflowSteps, SnapshotsChangeNothingAndEachStateChangeIsFollowedOnce) {
  list({"BTCUSDT"});
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.core->follow();
  const auto settings_version = [&] { return control->settings().version(); };

  struct Change {
    std::string name;
    std::function<void()> act;
    std::function<void()> followed;  // what the follow step did
  };
  const std::vector<Change> changes{
      {"a new catalog",
       [&] { list({"BTCUSDT", "ETHUSDT"}); },
       [&] {
         with_workflow([](agent::workflow::Workflow& w) {
           EXPECT_EQ(w.catalog(), (Symbols{"BTCUSDT", "ETHUSDT"}));
         });
         EXPECT_EQ(h.exchange->quote_assets_tried.back(), (Symbols{"BTCUSDT", "ETHUSDT"}));
       }},
      {"an agent sheet change",
       [&] { control->record("BTCUSDT edge", "agent"); },
       [&] { EXPECT_EQ(h.core->snapshot().market.history->front().reason, "agent"); }},
      {"a stop", [&] { ASSERT_TRUE(h.run(h.core->stop())); },
       [&] { EXPECT_FALSE(control->current_settings().enabled); }},
      {"a resume", [&] { ASSERT_TRUE(h.run(h.core->resume_guarded(std::nullopt))); },
       [&] { EXPECT_TRUE(control->current_settings().enabled); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::uint64_t before = h.core->revision();
    const auto settings = settings_version();
    const std::size_t tried = h.exchange->quote_assets_tried.size();
    const std::string shown = h.core->snapshot().to_text();
    EXPECT_EQ(h.core->snapshot().to_text(), shown);
    EXPECT_EQ(h.core->revision(), before);
    EXPECT_EQ(settings_version(), settings);
    EXPECT_EQ(h.exchange->quote_assets_tried.size(), tried);

    change.act();
    h.core->snapshot();  // a reader in between changes nothing either
    EXPECT_EQ(h.core->revision(), before);
    EXPECT_TRUE(h.core->follow());
    EXPECT_EQ(h.core->revision(), before + 1);
    EXPECT_EQ(h.core->snapshot().revision, before + 1);
    change.followed();
    // Once followed, following again changes nothing.
    const auto followed_settings = settings_version();
    const std::size_t followed_tried = h.exchange->quote_assets_tried.size();
    EXPECT_FALSE(h.core->follow());
    EXPECT_EQ(h.core->revision(), before + 1);
    EXPECT_EQ(settings_version(), followed_settings);
    EXPECT_EQ(h.exchange->quote_assets_tried.size(), followed_tried);
  }
}

}  // namespace
}  // namespace core_test::agent_workflow_steps_test
