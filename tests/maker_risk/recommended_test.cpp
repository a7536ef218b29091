// The recommended limits: equity from the account, budgets from the listed sheet rows, and the
// merge that keeps the user's floors and activity limits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/policy.hpp"

namespace maker_risk {
namespace {

// Timestamp handed to each recommendation below. The first test expects it back unchanged in
// preset_basis->as_of_ms.
constexpr std::uint64_t kAsOf = 1'700'000'000'000;

// Builds the snapshot a recommendation reads. The account pair is balance then locked collateral,
// both as decimal text, and nullopt leaves the snapshot without an account. Each row pair is a
// symbol and its sheet size; listed becomes the catalog, independently of the rows, so a test can
// have a row without a listing or a listing without a row.
exchange::ExchangeSnapshot market(std::optional<std::pair<std::string, std::string>> account,
                                  std::vector<std::pair<std::string, std::uint64_t>> rows,
                                  std::vector<std::string> listed = {"BTCUSDT", "ETHUSDT"}) {
  exchange::ExchangeSnapshot m;
  if (account) {
    exchange::Account a;
    a.balance = account->first;
    a.locked_collateral = account->second;
    m.account = a;
  }
  std::vector<assets::AssetInfo> catalog;
  for (auto& symbol : listed) catalog.push_back(assets::AssetInfo{symbol, "USDT", std::nullopt});
  m.catalog_assets = catalog;
  // Rows are appended in the order given and duplicates are kept, which the test with two BTCUSDT
  // rows relies on.
  for (auto& [symbol, size] : rows) {
    exchange::Sheet row;
    row.symbol = symbol;
    // The volatilities are the same constant in each row, so the expected limits can differ only
    // through equity and size.
    row.vol = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    row.size = size;
    m.sheets.push_back(row);
  }
  return m;
}

TEST(RecommendedLimits, SharesOfEquityAndTheSheetSize) {
  // ETHUSDT is listed by default but has no row here, so exactly one asset is expected in the
  // policy.
  const auto policy = Policy::recommended(market(std::pair{"100", "0"}, {{"BTCUSDT", 3}}), kAsOf);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_FALSE(policy->enabled);
  // With an equity of 100 the expected amounts are 2 for the total vega, 25 for the asset's delta
  // and 1 for its vega.
  EXPECT_EQ(policy->total_vega01_usd, 2.0);
  ASSERT_EQ(policy->assets.size(), 1u);
  const AssetLimits& btc = policy->assets.at("BTCUSDT");
  EXPECT_EQ(btc.delta_usd, 25.0);
  EXPECT_EQ(btc.vega01_usd, 1.0);
  // The sheet size 3 is repeated for all six entries, and the hourly budget is ten times that
  // size, 30.
  EXPECT_EQ(btc.max_sizes, (std::array<std::uint64_t, 6>{3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(btc.filled_per_hour, (std::array<std::uint64_t, 6>{30, 30, 30, 30, 30, 30}));
  EXPECT_FALSE(btc.floor_vol);
  EXPECT_FALSE(policy->activity_limits);
  EXPECT_FALSE(policy->quote_profile);
  ASSERT_TRUE(policy->preset_basis);
  EXPECT_EQ(policy->preset_basis->equity_usd, "100.000000");
  EXPECT_EQ(policy->preset_basis->as_of_ms, kAsOf);
}

// Equity is printed with exactly six decimals. One micro-dollar must survive as 0.000001, and 1234
// plus 0.5 of locked collateral must give 1234.500000 although the inputs have different numbers
// of decimals.
TEST(RecommendedLimits, EquityIsBalancePlusLockedCollateralToTheMicroDollar) {
  const auto tiny = Policy::recommended(market(std::pair{"0.000001", "0"}, {{"BTCUSDT", 1}}), kAsOf);
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_EQ(tiny->preset_basis->equity_usd, "0.000001");
  const auto sum = Policy::recommended(market(std::pair{"1234", "0.5"}, {{"BTCUSDT", 1}}), kAsOf);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->preset_basis->equity_usd, "1234.500000");
}

// Each refusal has one fixed sentence, compared in full. The signed balance would add up to a
// positive 5 with its collateral, so the sign itself must be refused. In the overflow case
// 18446744073709 dollars still fit 64 bits as micro-dollars, but one dollar more makes
// 18446744073710000000, above 18446744073709551615.
TEST(RecommendedLimits, RefusalsInTheirOrder) {
  const std::string no_equity = "Current equity is unavailable.";
  const std::string no_sheet =
      "A current sheet is needed to recommend fill budgets. You can add asset limits manually.";
  const std::string too_large = "The current sheet size is too large for a recommended hourly budget.";
  struct Case {
    const char* name;
    exchange::ExchangeSnapshot market;
    std::string sentence;
  };
  // The helper fills in a catalog in each snapshot, so the missing one has to be made by resetting
  // it afterwards.
  auto no_catalog = market(std::pair{"100", "0"}, {{"BTCUSDT", 3}});
  no_catalog.catalog_assets.reset();
  const Case cases[] = {
      {"no account", market(std::nullopt, {{"BTCUSDT", 3}}), no_equity},
      {"signed balance", market(std::pair{"-5", "10"}, {{"BTCUSDT", 3}}), no_equity},
      {"zero equity", market(std::pair{"0", "0"}, {{"BTCUSDT", 3}}), no_equity},
      {"unreadable collateral", market(std::pair{"5", "1e3"}, {{"BTCUSDT", 3}}), no_equity},
      {"overflow", market(std::pair{"18446744073709", "1"}, {{"BTCUSDT", 3}}), no_equity},
      {"all rows zero", market(std::pair{"100", "0"}, {{"BTCUSDT", 0}, {"ETHUSDT", 0}}), no_sheet},
      {"row not listed", market(std::pair{"100", "0"}, {{"SOLUSDT", 3}}), no_sheet},
      {"no catalog", no_catalog, no_sheet},
      {"size one past the largest",
       market(std::pair{"100", "0"}, {{"ETHUSDT", 2}, {"BTCUSDT", 900'719'925'474'100}}), too_large},
  };
  // The assertion on the refusal comes first because error() may only be read when there is no
  // policy.
  for (const Case& c : cases) {
    const auto policy = Policy::recommended(c.market, kAsOf);
    ASSERT_FALSE(policy) << c.name;
    EXPECT_EQ(policy.error(), c.sentence) << c.name;
  }
}

// Ten times 900719925474099 is 9007199254740990, one below 2^53 - 1, the largest integer up to
// which a double is exact. One size more gives 9007199254741000, which the refusal table covers.
TEST(RecommendedLimits, TheLargestSheetSizeGivesTheLargestSafeBudget) {
  const auto policy =
      Policy::recommended(market(std::pair{"100", "0"}, {{"BTCUSDT", 900'719'925'474'099}}), kAsOf);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->assets.at("BTCUSDT").filled_per_hour[5], 9'007'199'254'740'990u);
}

// Two rows of one symbol are not added up: sizes 3 and then 5 give 5, not 8.
TEST(RecommendedLimits, ALaterRowOfTheSameSymbolReplacesAnEarlierOne) {
  const auto policy =
      Policy::recommended(market(std::pair{"100", "0"}, {{"BTCUSDT", 3}, {"BTCUSDT", 5}}), kAsOf);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->assets.at("BTCUSDT").max_sizes[0], 5u);
}

TEST(RecommendedLimits, TheMergeKeepsSavedFloorsAndNarrowsSavedActivityLimits) {
  // The dereference needs this market to be accepted, which holds with a positive equity and two
  // listed rows of non-zero size.
  auto recommended =
      *Policy::recommended(market(std::pair{"100", "0"}, {{"BTCUSDT", 3}, {"ETHUSDT", 2}}), kAsOf);
  const std::array<double, 6> floor{0.1, 0.1, 0.1, 0.1, 0.1, 0.1};

  // The saved policy starts as a copy and then differs in each part the merge has to decide on:
  // enabled, floors, the set of assets, activity limits and quote profile.
  Policy saved = recommended;
  saved.enabled = true;
  // Leaves ETHUSDT recommended but not saved, so the merged policy must contain it without a
  // floor.
  saved.assets.erase("ETHUSDT");
  saved.assets["BTCUSDT"].floor_vol = floor;
  // SOLUSDT is the opposite case, saved but not recommended. It carries a floor and, below, an
  // activity limit, and both must disappear with it.
  saved.assets["SOLUSDT"] = saved.assets["BTCUSDT"];
  activity::ActivityLimits limits;
  limits.total.daily_loss_limit_usd = "50";
  limits.assets["BTCUSDT"].fill_count_limits[0] = 7;
  limits.assets["SOLUSDT"].fill_count_limits[0] = 9;
  saved.activity_limits = limits;
  saved.quote_profile.emplace();

  struct Case {
    const char* name;
    std::optional<Policy> saved;
    bool btc_floor;
    bool activity;
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, false, false},
      {"saved floors and limits", saved, true, true},
  };
  // Both cases share the expectations that don't depend on what was saved: the recommended assets
  // and total, a policy that is switched off and no quote profile, even though the saved one was
  // enabled and had a profile.
  for (const Case& c : cases) {
    const Policy merged = merge_recommended(recommended, c.saved);
    EXPECT_EQ(merged.assets.at("BTCUSDT").floor_vol.has_value(), c.btc_floor) << c.name;
    EXPECT_FALSE(merged.assets.at("ETHUSDT").floor_vol) << c.name;
    EXPECT_FALSE(merged.assets.contains("SOLUSDT")) << c.name;
    EXPECT_FALSE(merged.enabled) << c.name;
    EXPECT_FALSE(merged.quote_profile) << c.name;
    ASSERT_EQ(merged.activity_limits.has_value(), c.activity) << c.name;
    if (c.activity) {
      EXPECT_EQ(merged.activity_limits->total.daily_loss_limit_usd, "50");
      // The total loss limit stays as saved, while the per-asset limits shrink from two to the one
      // asset that is also recommended.
      ASSERT_EQ(merged.activity_limits->assets.size(), 1u);
      EXPECT_EQ(merged.activity_limits->assets.at("BTCUSDT").fill_count_limits[0], 7u);
    }
    EXPECT_EQ(merged.total_vega01_usd, recommended.total_vega01_usd) << c.name;
  }
}

}  // namespace
}  // namespace maker_risk
