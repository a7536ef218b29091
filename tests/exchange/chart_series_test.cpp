/*
 * Tests the one-minute closes kept inside an exchange snapshot. record() merges closes into the
 * series of one symbol and read() returns the newest part of it, both depending on the snapshot's
 * catalog listing that symbol. The snapshots are built by hand, so no core or exchange client
 * takes part. The last test covers equality of optional catalogs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charts/series.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "util/json/json.hpp"

namespace charts {
namespace {

// Gives a snapshot whose catalog lists these symbols, without which record() keeps nothing and
// read() fails.
exchange::ExchangeSnapshot listed(std::vector<std::string> symbols) {
  exchange::ExchangeSnapshot s;
  std::vector<assets::AssetInfo> catalog;
  for (std::string& symbol : symbols) catalog.push_back({std::move(symbol), "USDT", std::nullopt});
  s.catalog_assets = catalog;
  return s;
}

// Gives n closes one minute apart from minute first. The price text is the time itself, so a
// misplaced entry shows up: minutes(598, 3) covers minutes 598, 599 and 600.
std::vector<Close> minutes(std::int64_t first, std::size_t n) {
  std::vector<Close> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = (first + static_cast<std::int64_t>(i)) * 60'000;
    out.push_back({t, std::to_string(t)});
  }
  return out;
}

TEST(ChartSeries, KeepsTheNewest500Minutes) {
  exchange::ExchangeSnapshot s = listed({"BTC"});
  record(s, "BTC", minutes(1, 520));
  const auto& series = s.closes->at("BTC");
  ASSERT_EQ(series.size(), 500u);
  // Of 520 minutes the oldest 20 are dropped, which leaves 21 to 520.
  EXPECT_EQ(series.front().time, 21 * 60'000);
  EXPECT_EQ(series.back().time, 520 * 60'000);
}

TEST(ChartSeries, MergesPerMinuteInTimeOrder) {
  exchange::ExchangeSnapshot s = listed({"BTC"});
  record(s, "BTC", {{120'000, "2"}, {60'000, "1"}});
  // Minute 60'000 is already held and takes the new price. 180'000 comes twice in one batch, and
  // the later entry, 3.5, wins.
  record(s, "BTC", {{60'000, "1.5"}, {180'000, "3"}, {180'000, "3.5"}});
  EXPECT_EQ(s.closes->at("BTC"),
            (std::vector<Close>{{60'000, "1.5"}, {120'000, "2"}, {180'000, "3.5"}}));
}

TEST(ChartSeries, OnlyListedAssets) {
  exchange::ExchangeSnapshot s = listed({"BTC"});
  const auto before = s.closes;
  // Recording an unlisted symbol is silently ignored, while reading one is an error.
  record(s, "ETH", minutes(1, 3));
  EXPECT_EQ(s.closes, before);
  EXPECT_EQ(read(s, "ETH", 3).error(), "Choose an asset in the current catalog");
  exchange::ExchangeSnapshot no_catalog;
  record(no_catalog, "BTC", minutes(1, 3));
  EXPECT_TRUE(no_catalog.closes->empty());
  EXPECT_EQ(read(no_catalog, "BTC", 3).error(), "Choose an asset in the current catalog");
}

TEST(ChartSeries, ReadsTheMostRecentOldestFirst) {
  exchange::ExchangeSnapshot s = listed({"BTC", "ETH"});
  record(s, "BTC", minutes(1, 600));
  EXPECT_EQ(read(s, "BTC", 1'000)->size(), 500u);
  EXPECT_EQ(read(s, "BTC", 3).value(), minutes(598, 3));
  EXPECT_TRUE(read(s, "BTC", 0)->empty());
  // A listed asset with nothing recorded reads as an empty series, not as an error.
  EXPECT_TRUE(read(s, "ETH", 3)->empty());
  EXPECT_EQ(util::json::to_text(Close{60'000, "1.5"}), R"({"time":60000,"close":"1.5"})");
}

TEST(CatalogEquality, AbsentPresentLengthAndEveryField) {
  using Catalog = std::optional<std::vector<assets::AssetInfo>>;
  const assets::AssetInfo btc{"BTC", "USDT", "0.01"};
  EXPECT_EQ(Catalog{}, Catalog{});
  // An absent catalog is not the same as an empty one.
  EXPECT_NE(Catalog{}, Catalog{std::vector<assets::AssetInfo>{}});
  EXPECT_EQ(Catalog{{btc}}, Catalog{{btc}});
  EXPECT_NE(Catalog{{btc}}, (Catalog{{btc, btc}}));
  // Tick sizes are compared as text, so 0.01 and 0.010 differ although the numbers are equal.
  EXPECT_NE(Catalog{{btc}}, (Catalog{{{"BTC", "USDT", "0.010"}}}));
  EXPECT_NE(Catalog{{btc}}, (Catalog{{{"BTC", "USD", "0.01"}}}));
  EXPECT_NE(Catalog{{btc}}, (Catalog{{{"BTC", "USDT", std::nullopt}}}));
}

}  // namespace
}  // namespace charts
