// The exchange snapshot: its first value's JSON, catalog queries, copies, and the catalog records
// it holds (asset info, short names, the exchange's maker-risk capability).

#include "exchange/exchange_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assets/asset_info.hpp"
#include "assets/short_name.hpp"
#include "charts/close.hpp"
#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange_maker_risk/capability.hpp"
#include "util/json/json.hpp"

namespace exchange {
namespace {

// The comparison covers the whole text, so adding, renaming or moving a member fails here. An
// unset connection health leaves no member at all, unlike the unset values that are written as
// null.
TEST(ExchangeSnapshot, TheFirstSnapshotWritesItsDefaults) {
  const std::string text = ExchangeSnapshot{}.to_text();
  EXPECT_EQ(text,
            R"({"sheetWithdrawals":{},"custom":{"capability":null,"records":{"fills":{},)"
            R"("positions":{},"settlements":{}},"requests":{},"offers":{},"closed":{},"quotes":{},)"
            R"("outcomes":{},"prints":{},"acknowledgments":{},"reconciliationPending":false},)"
      R"("makerRisk":{"enabled":false,"label":"","asOfMs":null,"available":false,"reason":null,)"
      R"("totalVega01Usd":null,"totalLimitUsd":null,"assets":{}},)"
            R"("exchangeMakerRiskCapability":null,"catalogAssets":null,"feedStatus":[],)"
            R"("positions":[],"historyNotice":null,"connection":"stopped","credentialError":null,)"
            R"("manualReconnect":false,"stopRetryable":false,"notice":null,"sheetStatus":[],)"
            R"("realizedVol":[],"priceTicks":{},"tickerReferences":{},"prices":[],)"
            R"("priceUpdatedAt":{},"fillOutcomes":{},"liveSheet":null,"deviceKeyId":null,)"
            R"("sheetHistoryNotice":null,"sheets":[],"history":[],"confirmedSheetHistory":[],)"
            R"("fills":[],"account":null})");
}

TEST(ExchangeSnapshot, FillOutcomesInNumericOrderAndHealthOnlyWhenKnown) {
  ExchangeSnapshot snapshot;
  // The ids are inserted as 10 then 9 and must come out as 9 then 10. Ordering the keys as text
  // would put "10" first.
  snapshot.fill_outcomes.edit() = {{10, "win"}, {9, "loss"}};
  snapshot.connection_healthy = false;
  snapshot.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, true, false};
  const std::string text = snapshot.to_text();
  EXPECT_NE(text.find(R"("fillOutcomes":{"9":"loss","10":"win"})"), std::string::npos);
  // Searching for the neighbouring members as well pins the place of the health member, between
  // the connection and the credential error.
  EXPECT_NE(text.find(R"("connection":"stopped","connectionHealthy":false,"credentialError")"),
            std::string::npos);
  // The capability keeps its own snake_case member names inside the camelCase snapshot.
  EXPECT_NE(text.find(R"("exchangeMakerRiskCapability":{"available":true,"read_allowed":true,)"
                      R"("write_allowed":false})"),
            std::string::npos);
}

TEST(ExchangeSnapshot, TheAccountProfileTravelsWithCopiesButIsNeverSent) {
  ExchangeSnapshot snapshot;
  // Taken before the profile is set, so the later comparison shows that the profile leaves no
  // trace in the text.
  const std::string without = snapshot.to_text();
  snapshot.account_profile = profile::AccountProfile{"acct-1", 1'700'000'000'000, "Maker", true,
                                                     std::nullopt, std::nullopt};
  EXPECT_EQ(snapshot.to_text(), without);
  const ExchangeSnapshot copy = snapshot;
  ASSERT_TRUE(copy.account_profile);
  EXPECT_EQ(copy.account_profile->id, "acct-1");
  // The profile is the one difference from a fresh snapshot, so equality does see it although the
  // text does not. Two unequal snapshots can therefore write the same text.
  EXPECT_NE(copy, ExchangeSnapshot{});
}

TEST(ExchangeSnapshot, CatalogQueries) {
  ExchangeSnapshot snapshot;
  // Before a catalog is set, the queries answer as for an empty one: no symbols and nothing
  // listed.
  EXPECT_TRUE(snapshot.symbols().empty());
  EXPECT_FALSE(snapshot.is_listed("BTCUSDT"));
  snapshot.catalog_assets = std::vector<assets::AssetInfo>{{"BTCUSDT", "USDT", "0.01"},
                                                           {"ETHUSDT", "USDT", std::nullopt}};
  EXPECT_EQ(snapshot.symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_TRUE(snapshot.is_listed("ETHUSDT"));
  // The lookup is case-sensitive, so btcusdt does not find BTCUSDT.
  EXPECT_FALSE(snapshot.is_listed("btcusdt"));
}

// Copies share the storage of the fills until edit() is called on one of them. The edit then
// detaches that copy, so a snapshot already published keeps its single row while the copy grows to
// two.
TEST(ExchangeSnapshot, ACopyIsIndependentAndSharesUntilChanged) {
  ExchangeSnapshot published;
  published.fills.edit().push_back(Fill{1, "c", 1, "0.500", "0.00", "maker"});
  ExchangeSnapshot copy = published;
  // This has to be checked before the edit below, which ends the sharing.
  EXPECT_TRUE(copy.fills.shares(published.fills));
  copy.fills.edit().push_back(Fill{2, "d", 1, "0.500", "0.00", "maker"});
  EXPECT_FALSE(copy.fills.shares(published.fills));
  EXPECT_EQ(published.fills->size(), 1u);
  EXPECT_EQ(copy.fills->size(), 2u);
  EXPECT_NE(copy, published);
}

TEST(CatalogRecords, AssetInfoJsonAndEquality) {
  const assets::AssetInfo bare{"BTCUSDT", "USDT", std::nullopt};
  EXPECT_EQ(util::json::to_text(bare),
            R"({"symbol":"BTCUSDT","quoteCurrency":"USDT","tickSize":null})");
  // Decoding is lenient in two ways here: the unknown defaultQuote is ignored, and the missing
  // tickSize reads as no tick size. Writing the record still puts an explicit null.
  EXPECT_EQ(util::json::decode_text<assets::AssetInfo>(
                R"({"symbol":"BTCUSDT","quoteCurrency":"USDT","defaultQuote":true})")
                .value(),
            bare);
  // Tick sizes compare as text, so 0.01 and 0.010 make unequal records although they are the same
  // number.
  EXPECT_NE((assets::AssetInfo{"BTCUSDT", "USDT", "0.01"}),
            (assets::AssetInfo{"BTCUSDT", "USDT", "0.010"}));
}

TEST(CatalogRecords, ACloseIsTimeThenText) {
  // The time is written as a number and the price as a string, which keeps its digits as given.
  EXPECT_EQ(util::json::to_text(std::vector<charts::Close>{{1767225600000, "100123.45"}}),
            R"([{"time":1767225600000,"close":"100123.45"}])");
}

TEST(CatalogRecords, ShortNames) {
  // Shortening is not a plain cut of the suffix: ANTUSD becomes ANT, but DOGEUSDT stays whole.
  // Lower-case and empty input come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"BTCUSDT", "BTC"}, {"ETHUSDT", "ETH"},     {"SOLUSDT", "SOL"},       {"XRPUSDT", "XRP"},
      {"ANTUSD", "ANT"},  {"btcusdt", "btcusdt"}, {"DOGEUSDT", "DOGEUSDT"}, {"", ""}};
  for (const auto& [symbol, expected] : cases) EXPECT_EQ(assets::short_name(symbol), expected);
}

TEST(CatalogRecords, MakerRiskCapabilityIsCheckedAgainstItsDocument) {
  // The smallest block the embedded document accepts is large; a plain three-flag object is not it.
  EXPECT_FALSE(exchange_maker_risk::Capability::decode(
      nlohmann::json::parse(R"({"available":true,"read_allowed":true,"write_allowed":true})")));
  // JSON null is refused like a wrong object, so a caller gets no capability instead of one with
  // its flags off.
  EXPECT_FALSE(exchange_maker_risk::Capability::decode(nlohmann::json::parse("null")));

  // The block comes from a recorded catalog. It is a mutable copy, because one flag is spoiled
  // further down.
  nlohmann::json block = protocol::wire::testing::fixture_value(
      "ws_catalog_full")["payload"]["capabilities"]["maker_risk"];
  const auto read = exchange_maker_risk::Capability::decode(block);
  ASSERT_TRUE(read);
  // The expected flags are read from the same block, so a new recording with other values does not
  // break this check.
  EXPECT_EQ(*read, (exchange_maker_risk::Capability{block["available"].get<bool>(),
                                                    block["read_allowed"].get<bool>(),
                                                    block["write_allowed"].get<bool>()}));
  // With everything else left as accepted above, the text "yes" in place of a boolean is enough
  // for a refusal; it is not converted.
  block["available"] = "yes";
  EXPECT_FALSE(exchange_maker_risk::Capability::decode(block));
}

}  // namespace
}  // namespace exchange
