/*
 * Checks how the assets withdrawn by the user travel from the agent's workflow to the status shown
 * for each. read takes the set from the bound workflow if the account matches, changed finds what
 * differs between two sets, failed_removal sorts out a frame the exchange did not acknowledge, and
 * statuses folds pending and exhausted removals into a state per asset. The first test needs a
 * workflow in a folder; the others pass plain values.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "support/agent_workflow.hpp"
#include "exchange/withdrawal/policy.hpp"

namespace exchange::withdrawal {
namespace {

using Assets = std::set<std::string>;

TEST(SheetWithdrawalRead, SourceWorkflowAndAccount) {
  test_support::WorkflowFolder folder;
  agent::workflow::PolicySource source;
  EXPECT_EQ(read(source, "acct-1", std::nullopt), Read{});
  auto workflow = std::make_shared<agent::workflow::Guarded>();
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.withdrawn_by_you = {"BTC"};
  test_support::seed_workflow(workflow->workflow, folder.path(), "acct-1", saved);
  source.bind(workflow);
  // Either argument can name the account. The final true says the workflow's state is known.
  EXPECT_EQ(read(source, "acct-1", std::nullopt), (Read{Read::Kind::read, {"BTC"}, true}));
  EXPECT_EQ(read(source, std::nullopt, "acct-1"), (Read{Read::Kind::read, {"BTC"}, true}));
  // Bound to another account: unknown, nothing read.
  EXPECT_EQ(read(source, "acct-2", std::nullopt).kind, Read::Kind::unknown);
  EXPECT_EQ(read(source, std::nullopt, std::nullopt).kind, Read::Kind::unknown);
  // A workflow error still applies the withdrawals, with the state unknown.
  workflow->workflow.set_error("Saved agent settings couldn't be read. Reset to start fresh.");
  EXPECT_EQ(read(source, "acct-1", std::nullopt), (Read{Read::Kind::read, {"BTC"}, false}));
  // The source does not keep the workflow alive: once its last owner lets go, the answer is
  // unknown rather than an empty set, which would read as nothing withdrawn.
  workflow.reset();
  EXPECT_EQ(read(source, "acct-1", std::nullopt).kind, Read::Kind::unknown);
}

TEST(SheetWithdrawalRead, ChangedAssetsBothWays) {
  // ETH is in both sets and drops out; BTC is in the first alone and SOL in the second alone, so
  // both count as changed.
  EXPECT_EQ(changed({"BTC", "ETH"}, {"ETH", "SOL"}), (Assets{"BTC", "SOL"}));
  EXPECT_TRUE(changed({"BTC"}, {"BTC"}).empty());
}

TEST(SheetWithdrawalFailure, UnacknowledgedFrameLeavesWithdrawalsUnconfirmed) {
  PartialSheetUpdate btc;
  btc.symbol = "BTC";
  PartialSheetUpdate eth;
  eth.symbol = "ETH";
  PartialSheetUpdate sol;
  sol.symbol = "SOL";
  const std::map<std::string, AssetParams> full{{"ETH", AssetParams{"ETH", {}, 0, 1}},
                                                {"SOL", AssetParams{"SOL", {}, 0, 1}}};
  // BTC is queued twice but reported once, in first-seen order, and SOL is skipped because it is
  // not withdrawn. Both BTC and ETH stay pending; BTC alone is exhausted, as the full sheet no
  // longer held it and so did ask for its removal.
  const FailedRemoval out = failed_removal({btc, eth, btc, sol}, full, {"BTC", "ETH"});
  EXPECT_EQ(out.pending, (std::vector<std::string>{"BTC", "ETH"}));
  EXPECT_EQ(out.exhausted, std::vector<std::string>{"BTC"});  // the frame still held ETH
  EXPECT_EQ(failed_removal({btc}, full, {}), FailedRemoval{});
}

// An asset that is both pending removal and exhausted is failed. In the other rows a remaining
// holder, a running read or a lane that is not ready gives pending, since the asset's absence
// cannot be vouched for yet; confirmed is what is left.
TEST(SheetWithdrawalStatus, StateOfEachWithdrawnAsset) {
  struct Case {
    const char* name;
    Assets pending;
    Assets exhausted;
    std::map<std::string, AssetParams> acknowledged;
    std::vector<Sheet> sheets;
    Assets in_flight;
    bool read_active;
    bool ready;
    SheetWithdrawalStatus expected;
  };
  const SheetWithdrawalStatus confirmed{"confirmed", std::nullopt};
  const SheetWithdrawalStatus pending{"pending", std::nullopt};
  const SheetWithdrawalStatus failed{"failed", std::string(kUnconfirmed)};
  const Case cases[] = {
      {"nothing holds it", {}, {}, {}, {}, {}, false, true, confirmed},
      {"the exchange still holds it", {}, {}, {{"BTC", AssetParams{"BTC", {}, 0, 1}}}, {}, {},
       false, true, pending},
      {"listed by the exchange's sheets", {}, {}, {}, {Sheet{"BTC", {}, 0, 1, std::nullopt}}, {},
       false, true, pending},
      {"in flight", {}, {}, {}, {}, {"BTC"}, false, true, pending},
      {"a sheet read runs", {}, {}, {}, {}, {}, true, true, pending},
      {"lane not ready", {}, {}, {}, {}, {}, false, false, pending},
      {"pending removal", {"BTC"}, {}, {}, {}, {}, false, true, pending},
      {"pending removal, retry exhausted", {"BTC"}, {"BTC"}, {}, {}, {}, false, true, failed},
      {"exhausted but confirmed since", {}, {"BTC"}, {}, {}, {}, false, true, confirmed},
  };
  for (const Case& c : cases) {
    const Assets withdrawn{"BTC"};
    const auto out = statuses(StatusInput{withdrawn, c.pending, c.exhausted, c.acknowledged,
                                          c.sheets, c.in_flight, c.read_active, c.ready});
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out.at("BTC"), c.expected) << c.name;
  }
  // Assets no longer withdrawn are not in the map.
  const Assets none;
  const std::map<std::string, AssetParams> empty;
  const std::vector<Sheet> rows;
  EXPECT_TRUE(statuses(StatusInput{none, none, none, empty, rows, none, false, true}).empty());
}

}  // namespace
}  // namespace exchange::withdrawal
