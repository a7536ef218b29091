/*
 * Exercises the saved asset settings document from its JSON text to the limits it grants. Reading
 * is split in two: from_text checks the shape of the text, and validate then checks the rules
 * between values. On a valid document, asset, sheet_cap, custom_cap and the allows queries answer
 * for one symbol, and sheet_limits for a whole listing. The authority comparisons tell whether two
 * documents grant the same on one lane. A last test covers the check for the legacy default asset
 * pair.
 */
#include "asset_settings/saved.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assets/legacy_default_assets.hpp"

namespace asset_settings {
namespace {

using assets::AllowedAssetMode;

// The older caps default to uncapped for the sheet and 1 for custom quotes. They take effect while
// an asset is under cap review, so only the test of that state passes its own.
Asset entry(bool sheet, bool custom, std::string cap, std::string sheet_cap = kUncappedSheet,
            std::string custom_cap = "1") {
  return Asset{sheet, custom, std::move(cap), std::move(sheet_cap), std::move(custom_cap)};
}

// A document without assets that passes validate, whichever mode is given. The two new-asset caps
// differ, 10 for the sheet and 1 for custom quotes, so a mix-up of the lanes shows in the results.
Saved document(AllowedAssetMode mode = AllowedAssetMode::selected) {
  Saved saved;
  saved.quote_sheets_mode = mode;
  saved.new_asset_max_size = "10";
  saved.new_custom_asset_max_size = "1";
  return saved;
}

TEST(AssetSettingsDocument, WritesKeysInOrderAndReadsBack) {
  Saved saved = document();
  saved.revision = 3;
  // Assets and observed symbols are filled out of order on purpose: the text below has BTCUSDT
  // ahead of SOLUSDT and of ETHUSDT.
  saved.assets["SOLUSDT"] = entry(true, false, "2");
  saved.assets["BTCUSDT"] = entry(true, true, "5");
  saved.needs_cap_review = {"BTCUSDT"};
  saved.observed_assets = {"ETHUSDT", "BTCUSDT"};
  const std::string text = to_text(saved);
  // The comparison is exact, so renaming, moving or adding a member breaks it. Caps are written as
  // strings, which keeps their notation, and the uncapped sheet value appears as 9007199254740991,
  // which is 2^53 - 1.
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"revision":3,"quoteSheetsMode":"selected","newAssetMaxSize":"10",)"
            R"("newCustomAssetMaxSize":"1","migrationAcknowledged":false,"assets":{"BTCUSDT":)"
            R"({"quoteSheets":true,"customQuotes":true,"maxSize":"5","preMigrationSheetCap":)"
            R"("9007199254740991","preMigrationCustomCap":"1"},"SOLUSDT":{"quoteSheets":true,)"
            R"("customQuotes":false,"maxSize":"2","preMigrationSheetCap":"9007199254740991",)"
            R"("preMigrationCustomCap":"1"}},"needsCapReview":["BTCUSDT"],"observedAssets":)"
            R"(["BTCUSDT","ETHUSDT"],"delistedAssets":[]})");
  EXPECT_EQ(from_text(text).value(), saved);
}

TEST(AssetSettingsDocument, ReaderChecksShapeOnly) {
  // The closing brace is left off so that each case can append members before ending the object.
  // The observed and delisted lists are absent, and the first read shows that they then come back
  // empty.
  const std::string base =
      R"({"schemaVersion":1,"revision":0,"quoteSheetsMode":"allListed","newAssetMaxSize":"1",)"
      R"("newCustomAssetMaxSize":"1","migrationAcknowledged":false,"assets":{},"needsCapReview":[])";
  const auto read = from_text(base + "}");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->observed_assets.empty());
  EXPECT_TRUE(read->delisted_assets.empty());
  // Refused in turn: missing members, an unknown member, a repeated member, an unknown member
  // inside an asset, a repeated asset, and two numbers that fail already while reading, 256 as
  // schemaVersion and 1.5 as revision. The asset cases cut the base just before its assets member
  // and write their own ending.
  const std::string refused[] = {
      R"({"schemaVersion":1})",
      base + R"(,"extra":1})",
      base + R"(,"observedAssets":["A"],"observedAssets":["B"]})",
      base.substr(0, base.find(R"("assets")")) +
          R"("assets":{"BTC":{"quoteSheets":true,"customQuotes":true,"maxSize":"1",)"
          R"("preMigrationSheetCap":"1","preMigrationCustomCap":"1","note":1}},"needsCapReview":[]})",
      base.substr(0, base.find(R"("assets")")) +
          R"("assets":{"B":{"quoteSheets":true,"customQuotes":true,"maxSize":"1",)"
          R"("preMigrationSheetCap":"1","preMigrationCustomCap":"1"},"B":{"quoteSheets":true,)"
          R"("customQuotes":true,"maxSize":"1","preMigrationSheetCap":"1",)"
          R"("preMigrationCustomCap":"1"}},"needsCapReview":[]})",
      R"({"schemaVersion":256,"revision":0,"quoteSheetsMode":"allListed","newAssetMaxSize":"1",)"
      R"("newCustomAssetMaxSize":"1","migrationAcknowledged":false,"assets":{},"needsCapReview":[]})",
      R"({"schemaVersion":1,"revision":1.5,"quoteSheetsMode":"allListed","newAssetMaxSize":"1",)"
      R"("newCustomAssetMaxSize":"1","migrationAcknowledged":false,"assets":{},"needsCapReview":[]})",
  };
  for (const auto& text : refused) EXPECT_FALSE(from_text(text).has_value()) << text;
  // The mode also reads in its tagged form.
  std::string tagged = base;
  // The 11 characters replaced are the nine of allListed and its two quotes.
  tagged.replace(tagged.find(R"("allListed")"), 11, R"({"selected":null})");
  const auto tagged_read = from_text(tagged + "}");
  ASSERT_TRUE(tagged_read.has_value()) << tagged_read.error();
  EXPECT_EQ(tagged_read->quote_sheets_mode, assets::AllowedAssetMode::selected);
  // A set reads a repeated symbol once; the review list keeps the repeat for validate to refuse.
  const auto sets = from_text(base + R"(,"observedAssets":["BTC","BTC"]})");
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->observed_assets.size(), 1u);
}

// Every refusal gives the same kUnreadable, so the error cannot tell which rule fired. A new case
// should therefore break one rule only and keep the rest of the document valid.
TEST(AssetSettingsDocument, ValidateRefusesEachBrokenRule) {
  struct Case {
    const char* name;
    void (*breaks)(Saved&);
  };
  const Case cases[] = {
      {"schema 2", [](Saved& s) { s.schema_version = 2; }},
      {"revision 2^53", [](Saved& s) { s.revision = 9'007'199'254'740'992; }},
      {"4097 assets",
       [](Saved& s) {
         // The names A0 to A4096 and their caps are well formed, so the number of entries is what
         // gets this refused.
         for (int i = 0; i < 4097; ++i) s.assets["A" + std::to_string(i)] = entry(true, false, "1");
       }},
      {"lower case", [](Saved& s) { s.assets["btcusdt"] = entry(true, false, "1"); }},
      {"leading digit", [](Saved& s) { s.assets["1BTC"] = entry(true, false, "1"); }},
      {"33 characters", [](Saved& s) { s.assets[std::string(33, 'A')] = entry(true, false, "1"); }},
      {"cap 0", [](Saved& s) { s.assets["BTC"] = entry(true, false, "0"); }},
      {"cap -1", [](Saved& s) { s.assets["BTC"] = entry(true, false, "-1"); }},
      {"cap 1.", [](Saved& s) { s.assets["BTC"] = entry(true, false, "1."); }},
      {"cap .5", [](Saved& s) { s.assets["BTC"] = entry(true, false, ".5"); }},
      {"cap 1e3", [](Saved& s) { s.assets["BTC"] = entry(true, false, "1e3"); }},
      {"cap of 33", [](Saved& s) { s.assets["BTC"] = entry(true, false, std::string(33, '1')); }},
      {"new cap", [](Saved& s) { s.new_asset_max_size = "0"; }},
      {"observed symbol", [](Saved& s) { s.observed_assets.insert("BTC-USD"); }},
      {"review without entry", [](Saved& s) { s.needs_cap_review = {"BTC"}; }},
      {"review twice",
       [](Saved& s) {
         // The entry has both lanes on, which a review needs here, leaving the repeated symbol as
         // the broken rule.
         s.assets["BTC"] = entry(true, true, "1");
         s.needs_cap_review = {"BTC", "BTC"};
       }},
      {"review without custom",
       [](Saved& s) {
         // A review concerns an asset with custom quotes, and this one is on the sheet only.
         s.assets["BTC"] = entry(true, false, "1");
         s.needs_cap_review = {"BTC"};
       }},
      {"review without sheet in selected",
       [](Saved& s) {
         // In selected mode the sheet lane has to be on in the entry itself.
         s.assets["BTC"] = entry(false, true, "1");
         s.needs_cap_review = {"BTC"};
       }},
  };
  for (const auto& c : cases) {
    Saved saved = document();
    c.breaks(saved);
    const auto checked = saved.validate();
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), kUnreadable);
  }
  // The counterpart of the last case: the same entry under allListed is accepted, since that mode
  // puts listed assets on the sheet whatever their own flag says.
  Saved all_listed = document(AllowedAssetMode::allListed);
  all_listed.assets["BTC"] = entry(false, true, "1");
  all_listed.needs_cap_review = {"BTC"};
  EXPECT_TRUE(all_listed.validate().has_value());
}

TEST(AssetSettingsDocument, AssetWithoutEntryFollowsTheMode) {
  const Saved selected = document();
  EXPECT_FALSE(selected.allows_sheet("BTCUSDT"));
  EXPECT_FALSE(selected.allows_custom("BTCUSDT", "1"));
  // Without an entry, asset builds one from the document: the new-asset cap of 10 and an uncapped
  // older sheet cap.
  const Asset none = selected.asset("BTCUSDT");
  EXPECT_EQ(none.max_size, "10");
  EXPECT_EQ(none.pre_migration_sheet_cap, "9007199254740991");
  const Saved listed = document(AllowedAssetMode::allListed);
  EXPECT_TRUE(listed.allows_sheet("BTCUSDT"));
  EXPECT_EQ(listed.sheet_cap("BTCUSDT").value(), "10");
  // Even with all listed assets on the sheet, custom quotes stay closed for an asset without an
  // entry.
  EXPECT_FALSE(listed.allows_custom("BTCUSDT", "1"));
}

TEST(AssetSettingsDocument, DelistedAssetGrantsNothing) {
  Saved saved = document(AllowedAssetMode::allListed);
  saved.assets["BTCUSDT"] = entry(true, true, "5");
  saved.assets["ETHUSDT"] = entry(true, true, "5");
  // Delisting overrides both the entry, which has its two lanes on, and the allListed mode.
  saved.delisted_assets = {"BTCUSDT"};
  const Asset asset = saved.asset("BTCUSDT");
  EXPECT_FALSE(asset.quote_sheets);
  EXPECT_FALSE(asset.custom_quotes);
  EXPECT_FALSE(saved.allows_sheet("BTCUSDT"));
  EXPECT_FALSE(saved.allows_custom("BTCUSDT", "1"));
  const auto limits = saved.sheet_limits({"BTCUSDT", "ETHUSDT"}).value();
  // One asset of the listing was dropped, so the result can no longer say allListed and names the
  // remaining ones under selected.
  EXPECT_EQ(limits.allowed_asset_mode, AllowedAssetMode::selected);
  EXPECT_EQ(limits.allowed_assets, std::vector<std::string>{"ETHUSDT"});
}

TEST(AssetSettingsDocument, CapReviewKeepsPreMigrationCaps) {
  Saved saved = document();
  // The new cap is 3, but while the asset is under review the older ones hold: 10 on the sheet and
  // 2.5 for custom quotes.
  saved.assets["BTCUSDT"] = entry(true, true, "3", "10", "2.5");
  saved.needs_cap_review = {"BTCUSDT"};
  EXPECT_EQ(saved.sheet_cap("BTCUSDT").value(), "10");
  EXPECT_EQ(saved.custom_cap("BTCUSDT"), "2.5");
  EXPECT_TRUE(saved.allows_custom("BTCUSDT", "2.5"));
  // Sizes compare as decimals, so 2.50 equals the cap of 2.5 and 2.51 exceeds it.
  EXPECT_TRUE(saved.allows_custom("BTCUSDT", "2.50"));
  EXPECT_FALSE(saved.allows_custom("BTCUSDT", "2.51"));
  // Being under the cap is not enough: a size of zero is refused, as is text that is no number.
  for (const std::string& size : {std::string("0"), std::string("abc"), std::string(65, '1')}) {
    EXPECT_FALSE(saved.allows_custom("BTCUSDT", size)) << size;
  }
}

TEST(AssetSettingsDocument, SheetCapsAreWholeAndBounded) {
  Saved saved = document(AllowedAssetMode::allListed);
  saved.assets["HALF"] = entry(true, false, "0.5");
  saved.assets["BIG"] = entry(true, false, "12345678901234567890");  // between 2^63 and 2^64
  saved.assets["HUGE"] = entry(true, false, std::string(30, '9'));
  saved.assets["FRAC"] = entry(true, false, "4.7");
  // Sheet caps round down, so 0.5 becomes 0 and 4.7 becomes 4. Larger values stop at 2^53 - 1 and
  // do not wrap, whether they would still fit 64 unsigned bits, like BIG, or not, like HUGE.
  EXPECT_EQ(saved.sheet_cap("HALF").value(), "0");
  EXPECT_EQ(saved.sheet_cap("BIG").value(), "9007199254740991");
  EXPECT_EQ(saved.sheet_cap("HUGE").value(), "9007199254740991");
  EXPECT_EQ(saved.sheet_cap("FRAC").value(), "4");
  // HALF is on the sheet, but a whole cap of 0 leaves it nothing to quote, so it is dropped and
  // the mode turns to selected.
  const auto limits = saved.sheet_limits({"HALF", "FRAC"}).value();
  EXPECT_EQ(limits.allowed_asset_mode, AllowedAssetMode::selected);
  EXPECT_EQ(limits.allowed_assets, std::vector<std::string>{"FRAC"});
  EXPECT_EQ(limits.max_sizes.at("FRAC"), 4u);
}

TEST(AssetSettingsDocument, SheetLimitsOverTheListing) {
  Saved saved = document(AllowedAssetMode::allListed);
  saved.assets["BTCUSDT"] = entry(true, false, "5");
  // Nothing is dropped here, so the mode stays allListed, and the assets are still spelled out.
  // ETHUSDT has no entry and takes the new-asset cap of 10.
  const auto all = saved.sheet_limits({"BTCUSDT", "ETHUSDT"}).value();
  EXPECT_EQ(all.allowed_asset_mode, AllowedAssetMode::allListed);
  EXPECT_EQ(all.allowed_assets, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(all.max_sizes.at("ETHUSDT"), 10u);
  // An empty listing is no error, and as no asset was dropped the mode stays too.
  const auto empty = saved.sheet_limits({}).value();
  EXPECT_EQ(empty.allowed_asset_mode, AllowedAssetMode::allListed);
  EXPECT_TRUE(empty.allowed_assets.empty());
  // A repeated or malformed symbol makes the whole call fail; it is not skipped.
  for (const std::vector<std::string>& listing :
       {std::vector<std::string>{"BTCUSDT", "BTCUSDT"}, std::vector<std::string>{"BTC-USD"}}) {
    const auto refused = saved.sheet_limits(listing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), agent::workflow::kInvalidLimits);
  }
  // A broken document is reported as kUnreadable, which sets it apart from a bad listing.
  Saved broken = saved;
  broken.schema_version = 2;
  EXPECT_EQ(broken.sheet_limits({"BTCUSDT"}).error(), kUnreadable);
}

// Two documents count as equal when they grant the same, so notation is ignored for an asset's
// cap: 2 and 2.0 match on both lanes.
TEST(AssetSettingsDocument, AuthorityComparisons) {
  Saved a = document();
  a.assets["BTCUSDT"] = entry(true, true, "2");
  Saved b = a;
  b.assets["BTCUSDT"].max_size = "2.0";
  EXPECT_TRUE(a.same_custom_authority(b));
  EXPECT_TRUE(a.same_sheet_authority(b));
  // Both caps come to 4 on the sheet, while custom quotes use the full decimals and differ.
  a.assets["BTCUSDT"].max_size = "4.2";
  b.assets["BTCUSDT"].max_size = "4.7";
  EXPECT_TRUE(a.same_sheet_authority(b));
  EXPECT_FALSE(a.same_custom_authority(b));
  Saved c = a;
  // Unlike an asset's own cap, the new-asset cap differs here by its text alone, 10.0 against 10.
  // It concerns the sheet lane, so custom authority is unaffected.
  c.new_asset_max_size = "10.0";
  EXPECT_FALSE(a.same_sheet_authority(c));
  EXPECT_TRUE(a.same_custom_authority(c));
  EXPECT_TRUE(a.same_sheet_authority(a));
  // An invalid document grants nothing that could be compared, so it does not even match itself.
  // Callers cannot use these methods as plain equality.
  Saved invalid = a;
  invalid.schema_version = 2;
  EXPECT_FALSE(invalid.same_sheet_authority(invalid));
  EXPECT_FALSE(invalid.same_custom_authority(invalid));
}

// Order is free, but the list has to hold both symbols and no others. The doubled BTCUSDT shows
// that a length of two is not sufficient.
TEST(LegacyDefaultAssets, OnlyTheExactPair) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(assets::legacy_default_assets(List{"ETHUSDT", "BTCUSDT"}));
  EXPECT_TRUE(assets::legacy_default_assets(List{"BTCUSDT", "ETHUSDT"}));
  EXPECT_FALSE(assets::legacy_default_assets(List{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  EXPECT_FALSE(assets::legacy_default_assets(List{"BTCUSDT"}));
  EXPECT_FALSE(assets::legacy_default_assets(List{"BTCUSDT", "BTCUSDT"}));
  EXPECT_FALSE(assets::legacy_default_assets(List{}));
}

}  // namespace
}  // namespace asset_settings
