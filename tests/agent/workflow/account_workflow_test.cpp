/*
 * Drives AccountWorkflow against real files in a temporary directory, then checks HardLimits on
 * its own with two tables. A workflow is first given a folder by configure, then bind loads the
 * document of one account from its own file there. Later changes go through set_limits,
 * withdraw_assets and reenable_asset, which move the revision and write the file back. The tests
 * compare three things after each step: the returned result, the document in memory and the bytes
 * on disk. Much of the work is in the failure paths, where a refused change must leave memory as
 * it was, while a withdrawal must hold even if it can't be stored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/workflow/account_workflow.hpp"
#include "asset_settings/registry.hpp"
#include "asset_settings/saved.hpp"
#include "util/support/temp_dir.hpp"

namespace agent::workflow::account_workflow_test {
namespace {

namespace fs = std::filesystem;
using assets::AllowedAssetMode;

constexpr std::string_view kAccount = "acct-1";

// Reads raw bytes, so comparisons with the written text are exact. A file that can't be opened
// gives an empty string, not a failure.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, because tests plant a file before any workflow has saved and
// so before the folder exists.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Leaving out the mode keeps it unset, which is how the tests tell a given mode from the one
// filled in on saving.
HardLimits limits(std::vector<std::string> allowed, std::map<std::string, std::uint64_t> sizes,
                  std::optional<AllowedAssetMode> mode = std::nullopt) {
  return HardLimits{std::move(allowed), std::move(sizes), mode};
}

class AccountWorkflowTest : public ::testing::Test {
 protected:
  // Only the path is built here. Tests rely on the folder being absent until something is written.
  fs::path folder() const { return dir_.path() / "agent-workflows" / "real"; }
  fs::path file(std::string_view account = kAccount) const {
    return folder() / workflow_file_name(account);
  }
  // Builds a new workflow on each call, so a second call in one test loads from disk and shows
  // what was really stored.
  AccountWorkflow bound(std::string_view account = kAccount) {
    AccountWorkflow flow;
    flow.configure(folder());
    EXPECT_TRUE(flow.bind(account));
    return flow;
  }
  // GoogleTest constructs the fixture anew for each test, so the directory object is never shared
  // between tests.
  util_test::TempDir dir_;
};

TEST_F(AccountWorkflowTest, BindingBeforeConfigureChangesNothing) {
  AccountWorkflow flow;
  // With no folder configured, bind returns false and raises no error; the workflow stays on the
  // fresh document at revision 0.
  EXPECT_FALSE(flow.bind(kAccount));
  EXPECT_FALSE(flow.bound());
  EXPECT_EQ(flow.saved().revision, 0U);
  EXPECT_FALSE(flow.error());
  // Without a folder a change lives in memory only.
  ASSERT_TRUE(flow.set_limits(limits({}, {})));
  // The revision counts accepted changes, not file writes: it goes from 0 to 1 although nothing
  // reaches the disk.
  EXPECT_EQ(flow.saved().revision, 1U);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(AccountWorkflowTest, AMissingFileGivesTheFreshDocumentAndWritesNothing) {
  AccountWorkflow flow = bound();
  EXPECT_FALSE(flow.error());
  EXPECT_EQ(flow.saved().revision, 0U);
  EXPECT_EQ(flow.saved().conversations.at(0).title, "New chat");
  // Loading must not create the file. The first accepted change does, as the set_limits call below
  // shows.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(flow.set_limits(limits({"BTCUSDT"}, {{"BTCUSDT", 3}})));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(AccountWorkflowTest, BindingTheSameAccountAgainKeepsEverythingAndAnotherLoadsItsOwnFile) {
  AccountWorkflow flow = bound();
  ASSERT_TRUE(flow.set_limits(limits({"BTCUSDT"}, {{"BTCUSDT", 3}})));
  flow.record_catalog({"BTCUSDT"});
  // bind returns true when it loads and false when the account is already bound. The catalog
  // recorded above is the witness that nothing was reset.
  EXPECT_FALSE(flow.bind(kAccount));
  EXPECT_TRUE(flow.catalog());

  EXPECT_TRUE(flow.bind("acct-2"));
  EXPECT_EQ(flow.saved().revision, 0U);
  EXPECT_FALSE(flow.catalog());  // recorded afresh for the new account

  // Coming back to the first account reads its file again, so revision 1 and the BTCUSDT limit
  // must have survived on disk.
  EXPECT_TRUE(flow.bind(kAccount));
  EXPECT_EQ(flow.saved().revision, 1U);
  EXPECT_EQ(flow.saved().limits.allowed_assets, std::vector<std::string>{"BTCUSDT"});

  // Configuring again makes the next bind load again, even for the same account.
  flow.configure(folder());
  EXPECT_TRUE(flow.bind(kAccount));
}

TEST_F(AccountWorkflowTest, BindingWithoutAnIdentityPausesTheWorkflow) {
  AccountWorkflow flow;
  flow.configure(folder());
  // The first bind without an identity is a change of state and returns true; repeating it returns
  // false, like rebinding the same account.
  EXPECT_TRUE(flow.bind(std::nullopt));
  EXPECT_EQ(flow.error(), std::string(kNoAccountIdentity));
  EXPECT_FALSE(flow.bind(std::nullopt));
  const auto limits_now = flow.limits();
  ASSERT_FALSE(limits_now);
  // Reading limits and saving them fail with different errors: reading names the missing identity,
  // saving names the missing file.
  EXPECT_EQ(limits_now.error(), kNoAccountIdentity);
  const auto saved = flow.set_limits(limits({}, {}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kNoAccountFile);
  EXPECT_EQ(flow.saved().revision, 0U);
}

TEST_F(AccountWorkflowTest, AnUnreadableFileGivesTheSafeResetUntilLimitsAreSaved) {
  // Valid JSON that doesn't fit the document: it has an unknown key and none of the usual fields.
  // Parsing alone would not refuse it.
  write(file(), R"({"schemaVersion":3,"surprise":true})");
  AccountWorkflow flow = bound();
  EXPECT_EQ(flow.error(), std::string(kUnreadableWorkflow));
  // The reset starts at revision 1, which sets it apart from the fresh document at 0. Its limits
  // allow no asset.
  EXPECT_EQ(flow.saved().revision, 1U);
  EXPECT_EQ(flow.saved().limits, limits({}, {}, AllowedAssetMode::selected));
  EXPECT_FALSE(flow.live_ready());
  // Binding must leave the unreadable file byte for byte as it was; it is replaced only when a
  // change is saved.
  EXPECT_EQ(read(file()), R"({"schemaVersion":3,"surprise":true})");

  // Withdrawing stays possible; re-enabling does not.
  ASSERT_TRUE(flow.withdraw_assets({"ETHUSDT"}));
  const auto reenabled = flow.reenable_asset("ETHUSDT");
  ASSERT_FALSE(reenabled);
  EXPECT_EQ(reenabled.error(), kUnreadableWorkflow);

  // Saving limits is the fresh start: the error goes, the withdrawals stay.
  ASSERT_TRUE(flow.set_limits(limits({"BTCUSDT"}, {{"BTCUSDT", 2}})));
  EXPECT_FALSE(flow.error());
  EXPECT_EQ(flow.saved().withdrawn_by_you, std::set<std::string>{"ETHUSDT"});
  // Reset 1, withdrawal 2, limits 3. The refused re-enabling in between doesn't count.
  EXPECT_EQ(flow.saved().revision, 3U);
  EXPECT_TRUE(read_workflow_file(file()));
}

TEST_F(AccountWorkflowTest, SavingLimitsUnderTheErrorClearsMandateAndMessages) {
  AccountWorkflow flow = bound();
  // Works on a copy: persist stores it and adopt then makes it the current document, so the
  // history exists in both places before the error is set.
  Saved with_history = flow.saved();
  with_history.mandate_versions = {{1, "User instruction: a\nPlan: b"}};
  with_history.mandate = with_history.mandate_versions.back();
  with_history.message({1, 1, MessageRole::user, "a", false});
  ASSERT_TRUE(flow.persist(with_history));
  flow.adopt(with_history);
  // Stands for a failure while running, not while loading. Saving limits has to clear this error
  // too, and drops the mandate, its versions and the messages along with it.
  flow.set_error("Agent history couldn't be saved. Runs are paused. Reset to start fresh after checking storage.");
  ASSERT_TRUE(flow.set_limits(limits({}, {})));
  EXPECT_FALSE(flow.error());
  EXPECT_FALSE(flow.saved().mandate);
  EXPECT_TRUE(flow.saved().mandate_versions.empty());
  EXPECT_TRUE(flow.saved().messages.empty());
}

TEST_F(AccountWorkflowTest, AnOldMakerRiskPolicyIsWrittenBackAtOnce) {
  // Two things are out of date here: makerRisk has schemaVersion 2, and limits has no
  // allowedAssetMode. The outer document is already at 3.
  const std::string old_file =
      R"({"schemaVersion":3,"conversations":[{"id":1,"title":"New chat"}],"activeConversationId":1,)"
      R"("nextConversationId":2,"revision":2,"limits":{"allowedAssets":[],"maxSizes":{}},)"
      R"("makerRisk":{"schemaVersion":2,"enabled":false,"assets":{}}})";
  write(file(), old_file);
  AccountWorkflow flow = bound();
  EXPECT_FALSE(flow.error());
  const std::string now = read(file());
  EXPECT_NE(now, old_file);
  // The search includes the makerRisk key because the outer schemaVersion is also 3 and a bare
  // search would match that one.
  EXPECT_NE(now.find(R"("makerRisk":{"schemaVersion":3,)"), std::string::npos);
  EXPECT_NE(now.find(R"("allowedAssetMode":"selected")"), std::string::npos);
}

TEST_F(AccountWorkflowTest, AFileWhereTheFolderWasRefusesEveryChangeAndKeepsWithdrawalsInForce) {
  AccountWorkflow flow = bound();
  ASSERT_TRUE(flow.withdraw_assets({"BTCUSDT"}));
  const Saved before = flow.saved();
  const std::string on_disk = read(file());
  fs::remove_all(folder());
  // A plain file at the folder's path makes creating the folder fail whatever rights the test runs
  // with, unlike a test based on permissions.
  write(folder(), "not a folder");

  const auto saved = flow.set_limits(limits({"ETHUSDT"}, {{"ETHUSDT", 1}}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kCreateStorage);
  // A failed save of limits is rolled back completely: same document, same revision, and no
  // lasting error.
  EXPECT_EQ(flow.saved(), before);
  EXPECT_FALSE(flow.error());

  const auto reenabled = flow.reenable_asset("BTCUSDT");
  ASSERT_FALSE(reenabled);
  EXPECT_EQ(reenabled.error(), kCreateStorage);
  EXPECT_EQ(flow.saved(), before);

  // Withdrawals go the other way from limits: when the save fails, the asset still counts as
  // withdrawn in memory and the workflow takes on a lasting error.
  const auto withdrawn = flow.withdraw_assets({"SOLUSDT"});
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error(), kCreateStorage);
  EXPECT_EQ(flow.error(), std::string(kWithdrawalNotSaved));
  EXPECT_EQ(*flow.withdrawals_for(kAccount), (std::set<std::string>{"BTCUSDT", "SOLUSDT"}));
  const auto again = flow.reenable_asset("SOLUSDT");
  ASSERT_FALSE(again);
  // The reason is now kWithdrawalNotSaved, not kCreateStorage as for BTCUSDT above, so a standing
  // error is tested before storage is tried.
  EXPECT_EQ(again.error(), kWithdrawalNotSaved);
  EXPECT_TRUE(flow.withdrawals_for(kAccount)->contains("SOLUSDT"));
  EXPECT_EQ(read(folder()), "not a folder");
  (void)on_disk;
}

TEST_F(AccountWorkflowTest, WithdrawalsAndReenablingMoveBothRevisions) {
  AccountWorkflow flow = bound();
  // One bad symbol refuses the whole set. BTCUSDT is valid but isn't withdrawn either, and the
  // revision stays at 0.
  const auto invalid = flow.withdraw_assets({"BTCUSDT", "btc"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kInvalidWithdrawalAsset);
  EXPECT_EQ(flow.saved().revision, 0U);

  // An empty set is accepted and still moves the revision, so the three calls here bring both
  // counters to 3.
  ASSERT_TRUE(flow.withdraw_assets({}));
  ASSERT_TRUE(flow.withdraw_assets({"ETHUSDT", "BTCUSDT"}));
  ASSERT_TRUE(flow.reenable_asset("SOLUSDT"));  // not withdrawn: still counts
  EXPECT_EQ(flow.saved().revision, 3U);
  EXPECT_EQ(flow.saved().withdrawal_revision, 3U);
  ASSERT_TRUE(flow.reenable_asset("BTCUSDT"));
  EXPECT_EQ(flow.saved().withdrawn_by_you, std::set<std::string>{"ETHUSDT"});
  EXPECT_EQ(flow.reenable_asset("1BTC").error(), kInvalidWithdrawalAsset);

  EXPECT_EQ(*flow.withdrawals_for(kAccount), std::set<std::string>{"ETHUSDT"});
  EXPECT_EQ(flow.withdrawals_for("someone-else").error(), kWithdrawalAccountUnavailable);
  // Asking for an account other than the bound one is an error, but a workflow without a folder
  // answers for any account.
  AccountWorkflow unconfigured;
  EXPECT_TRUE(unconfigured.withdrawals_for("anyone"));

  AccountWorkflow reloaded = bound();
  EXPECT_EQ(reloaded.saved().withdrawn_by_you, std::set<std::string>{"ETHUSDT"});
  // The accepted re-enabling of BTCUSDT made it 4; the refused "1BTC" added nothing.
  EXPECT_EQ(reloaded.saved().withdrawal_revision, 4U);
}

TEST_F(AccountWorkflowTest, LimitsResolveAgainstTheCatalogAndTheDelistedAssets) {
  AccountWorkflow flow = bound();
  // "allListed" before any catalog keeps no asset; without a mode the limits are "selected".
  ASSERT_TRUE(flow.set_limits(limits({}, {{"BTCUSDT", 5}}, AllowedAssetMode::allListed)));
  EXPECT_TRUE(flow.saved().limits.allowed_assets.empty());
  EXPECT_TRUE(flow.resolved_limits().allowed_assets.empty());

  flow.record_catalog({"BTCUSDT", "ETHUSDT"});
  // In allListed mode the assets come from the catalog. BTCUSDT keeps its cap of 5, and ETHUSDT,
  // which has none, gets kMaxWholeSize.
  EXPECT_EQ(flow.resolved_limits(),
            limits({"BTCUSDT", "ETHUSDT"}, {{"BTCUSDT", 5}, {"ETHUSDT", kMaxWholeSize}},
                   AllowedAssetMode::allListed));

  Saved delisted = flow.saved();
  delisted.delisted_assets = {"ETHUSDT"};
  flow.adopt(delisted);
  const HardLimits resolved = flow.resolved_limits();
  EXPECT_EQ(resolved.allowed_assets, std::vector<std::string>{"BTCUSDT"});
  // Once a delisted asset is taken out, the result is a fixed list and its mode turns from
  // allListed to selected.
  EXPECT_EQ(resolved.allowed_asset_mode, AllowedAssetMode::selected);

  // Saving limits that allow it while it is listed brings it back.
  ASSERT_TRUE(flow.set_limits(limits({"ETHUSDT"}, {{"ETHUSDT", 4}})));
  EXPECT_TRUE(flow.saved().delisted_assets.empty());
  EXPECT_EQ(flow.saved().limits.allowed_asset_mode, AllowedAssetMode::selected);
  EXPECT_EQ(flow.resolved_limits().allowed_assets, std::vector<std::string>{"ETHUSDT"});
}

TEST_F(AccountWorkflowTest, InvalidLimitsAreRefusedAndChangeNothing) {
  AccountWorkflow flow = bound();
  // An allowed asset without a size cap is invalid. The check comes before the write, so no file
  // appears.
  const auto refused = flow.set_limits(limits({"BTCUSDT"}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalidLimits);
  EXPECT_EQ(flow.saved().revision, 0U);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AccountWorkflowTest, UnreadableAssetSettingsAllowNothing) {
  auto registry = std::make_shared<asset_settings::Registry>(dir_.path(), "real");
  AccountWorkflow flow = bound();
  flow.configure_asset_settings(registry);
  flow.record_catalog({"BTCUSDT"});
  // Written after the registry is attached and the catalog recorded, so the test also shows that
  // settings are read when limits are asked for.
  write(*registry->path(kAccount), "garbage");

  EXPECT_EQ(flow.resolved_limits(), limits({}, {}, AllowedAssetMode::selected));
  EXPECT_EQ(flow.limits().error(), asset_settings::kUnreadable);
  EXPECT_EQ(flow.set_limits(limits({}, {})).error(), asset_settings::kUnreadable);
  EXPECT_EQ(flow.saved().revision, 0U);
  EXPECT_FALSE(flow.live_ready());
}

TEST(HardLimitsCheck, Table) {
  const HardLimits limits{{"BTCUSDT", "ETHUSDT"}, {{"BTCUSDT", 10}, {"SOLUSDT", 3}}, std::nullopt};
  struct Case {
    std::string symbol;
    std::uint64_t size;
    std::string want;
  };
  // Covers a size at the cap and one above it. ETHUSDT is allowed but has no cap, which counts as
  // 0, so only size 0 passes. SOLUSDT has a cap but isn't allowed, and the cap doesn't help.
  // Symbols match by exact case.
  const Case cases[] = {
      {"BTCUSDT", 10, "ok"},
      {"BTCUSDT", 11, "BTCUSDT: size 11 exceeds your size cap 10"},
      {"ETHUSDT", 0, "ok"},
      {"ETHUSDT", 1, "ETHUSDT: size 1 exceeds your size cap 0"},
      {"SOLUSDT", 1, "SOLUSDT: blocked by your allowed-assets limit"},
      {"btcusdt", 1, "btcusdt: blocked by your allowed-assets limit"},
  };
  for (const auto& c : cases) {
    const auto r = limits.check(c.symbol, c.size);
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.symbol << " " << c.size;
  }
}

TEST(HardLimitsValidate, Table) {
  const std::string s32(32, 'A');
  const std::string s33(33, 'A');
  struct Case {
    HardLimits limits;
    bool valid;
  };
  // Each allowed asset must be unique and have a cap from 1 to kMaxWholeSize. Symbols take 1 to 32
  // upper-case letters or digits and can't start with a digit; s32 and s33 sit on either side of
  // the length limit.
  const Case cases[] = {
      {{{}, {}, std::nullopt}, true},
      {{{"BTCUSDT"}, {}, std::nullopt}, false},
      {{{"BTCUSDT", "BTCUSDT"}, {{"BTCUSDT", 1}}, std::nullopt}, false},
      {{{"BTCUSDT"}, {{"BTCUSDT", 0}}, std::nullopt}, false},
      {{{"BTCUSDT"}, {{"BTCUSDT", kMaxWholeSize + 1}}, std::nullopt}, false},
      {{{"BTCUSDT"}, {{"BTCUSDT", kMaxWholeSize}}, std::nullopt}, true},
      {{{}, {{"ETHUSDT", 4}}, std::nullopt}, true},  // a cap for an asset that is not allowed
      {{{"btcusdt"}, {{"btcusdt", 1}}, std::nullopt}, false},
      {{{"1BTC"}, {{"1BTC", 1}}, std::nullopt}, false},
      {{{"BTC-USD"}, {{"BTC-USD", 1}}, std::nullopt}, false},
      {{{""}, {{"", 1}}, std::nullopt}, false},
      {{{s33}, {{s33, 1}}, std::nullopt}, false},
      {{{s32, "B", "C42"}, {{s32, 1}, {"B", 1}, {"C42", 1}}, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    // Labels a failure with the first symbol; the empty list needs its own branch because indexing
    // it would be undefined.
    EXPECT_EQ(c.limits.validate().has_value(), c.valid)
        << (c.limits.allowed_assets.empty() ? "" : c.limits.allowed_assets[0]);
  }
}

}  // namespace
}  // namespace agent::workflow::account_workflow_test
