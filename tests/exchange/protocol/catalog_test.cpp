// Catalogs and price ticks: the asset lists, tick sizes and source prices they leave in the
// snapshot and the protocol state.

#include <gtest/gtest.h>

#include <string>

#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using testing::frame;
using testing::Harness;

// The sources are raw JSON: one or more objects already joined by commas, as built by the function
// below.
std::string catalog(std::string sources) {
  return R"({"protocol_version":"1","account_id":"acct_42","capabilities":{},"sources":[)" +
         sources + "]}";
}

// The assets are raw JSON too, which lets a test put odd names and tick sizes into the list.
std::string source(std::string id, std::string settlement, std::string assets,
                   std::string quote = "USDT") {
  return R"({"id":")" + id + R"(","quote_currency":")" + quote + R"(","settlement":")" +
         settlement + R"(","assets":[)" + assets + "]}";
}

// The settlement text distinguishes the two sources and is carried unchanged into the take assets.
constexpr const char* kSpot = "spot_1m_candle_close_ending_at_T";
constexpr const char* kPerp = "usdm_perp_1m_candle_close_ending_at_T";

// The first source decides: BTC keeps tick 0.5 and USDT although the second source lists it with
// 0.1 and USD. The names btc and B-1 are left out altogether. The ticks "0", "1e-3" and ".5" count
// as no tick size, but their assets stay listed.
TEST(Catalog, BuildsTheAssetListsFromTheFirstOccurrenceOfEachName) {
  Harness h;
  // One row that the new catalog lists and one that it does not, to show which of them survives.
  h.protocol.assets = {Asset{}, Asset{}};
  h.protocol.assets[0].symbol = "BTC";
  h.protocol.assets[1].symbol = "GONE";
  h.snapshot.price_ticks["GONE"] = "0.5";
  const auto outcome = h.http(
      "/catalog",
      catalog(source("binance-spot", kSpot,
                     R"({"asset":"BTC","tick_size":"0.5"},{"asset":"btc"},{"asset":"B-1"},)"
                     R"({"asset":"ETH","tick_size":"0"},{"asset":"SOL","tick_size":"1e-3"},)"
                     R"({"asset":"XRP","tick_size":".5"})") +
              "," +
              source("binance-usdm-perp", kPerp, R"({"asset":"BTC","tick_size":"0.1"})", "USD")));
  ASSERT_TRUE(outcome) << outcome.error();
  // A catalog read over HTTP asks for nothing further; the one pushed over the WebSocket starts
  // the account replay.
  EXPECT_EQ(*outcome, Outcome{});
  EXPECT_EQ(h.snapshot.catalog_assets,
            (std::vector<assets::AssetInfo>{{"BTC", "USDT", "0.5"},
                                            {"ETH", "USDT", std::nullopt},
                                            {"SOL", "USDT", std::nullopt},
                                            {"XRP", "USDT", std::nullopt}}));
  EXPECT_EQ(h.snapshot.catalog_symbols, (std::vector<std::string>{"BTC", "ETH", "SOL", "XRP"}));
  EXPECT_EQ(h.protocol.listed_assets, (std::set<std::string>{"BTC", "ETH", "SOL", "XRP"}));
  ASSERT_EQ(h.snapshot.take_assets->size(), 4u);
  // A take asset names the source it was found in, so it too comes from the first occurrence.
  EXPECT_EQ(h.snapshot.take_assets->front(),
            (lane_b::take::TakeAsset{{"BTC", "binance-spot", kSpot}, "0.5"}));
  // Ticks of assets no longer listed stay; rows of the sheet that are no longer listed go.
  EXPECT_EQ(h.snapshot.price_ticks,
            (std::map<std::string, std::string>{{"BTC", "0.5"}, {"GONE", "0.5"}}));
  ASSERT_EQ(h.protocol.assets.size(), 1u);
  EXPECT_EQ(h.protocol.assets[0].symbol, "BTC");
  // A catalog read over HTTP touches neither capability nor the generation stamps.
  EXPECT_FALSE(h.snapshot.exchange_maker_risk_capability);
  EXPECT_FALSE(h.snapshot.custom->capability);
  EXPECT_EQ(h.snapshot.catalog_generation, 0u);
}

TEST(Catalog, TheFullRecordedCatalogReads) {
  Harness h;
  ASSERT_TRUE(h.http("/catalog", wire::testing::fixture("http_get_catalog_full")));
  EXPECT_FALSE(h.snapshot.symbols().empty());
  // symbols() works from catalog_assets, while catalog_symbols is stored separately, so the two
  // have to be kept in step.
  EXPECT_EQ(h.snapshot.symbols(), h.snapshot.catalog_symbols);
}

TEST(Catalog, AWebSocketCatalogStartsTheAccountReplay) {
  Harness h;
  h.protocol.connected();
  const auto outcome = h.ws(
      frame("catalog", std::nullopt, catalog(source("binance-spot", kSpot, R"({"asset":"BTC"})"))));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(h.protocol.account_id, "acct_42");
  // The lists are compared in order, so moving a read or a request fails the test even when the
  // same ones are still made.
  EXPECT_EQ(outcome->reads,
            (std::vector<std::string>{"/history?limit=50", "/sheets/history?limit=50",
                                      "/positions?limit=50"}));
  // With no checkpoint saved for the account there is no cursor to resume from, so the resume
  // request goes out without one. The two notices below tell the user what such a fresh start may
  // leave out.
  EXPECT_EQ(outcome->requests,
            (std::vector<Request>{ResumeRequest{std::nullopt}, GetSheetRequest{}}));
  EXPECT_EQ(h.snapshot.history_notice,
            "Fills before 2026-01-01T00:00:00Z not loaded; loading available history");
  EXPECT_EQ(h.snapshot.sheet_history_notice,
            "Fresh start · available account history only (up to 200 submissions). Earlier "
            "sheets may not be loaded.");
  // The checkpoint exists from the first binding on.
  EXPECT_TRUE(h.protocol.checkpoints->load("acct_42").has_value());
  EXPECT_FALSE(h.snapshot.maker_ledger->checkpoint_failed);
}

TEST(PriceTick, StoresTheSourcePriceAndThePrice) {
  Harness h;
  h.protocol.connected();
  // A distinctive local time: the price is expected to be stamped with 777, not with a time from
  // the frame.
  h.wall_ms = 777;
  ASSERT_TRUE(h.ws(wire::testing::fixture("ws_price_tick_btc")));
  ASSERT_EQ(h.snapshot.prices.size(), 1u);
  const Price& price = h.snapshot.prices.front();
  const SourcePrice& source = h.snapshot.source_prices.at(price.symbol);
  EXPECT_EQ(source.price, price.price);
  // The source price carries the generation of its connection, which is 1 after a single
  // connected().
  EXPECT_EQ(source.generation, 1u);
  // The symbol taken from the price list is the key in both maps, so one tick has to update all
  // three together.
  EXPECT_EQ(h.snapshot.price_updated_at.at(price.symbol), 777u);
}

}  // namespace
}  // namespace exchange::protocol
