/*
 * Checks that whole-number sheet limits and decimal Make limits merge into one saved record with a
 * single cap per asset. The tests build the two inputs separately, pass them to migrated(), and
 * compare fields, JSON text or the returned error. The last two tests leave migration aside and
 * pin down the sheet-side input itself: which JSON it reads and writes, and which values pass
 * validation.
 */
#include "asset_settings/migration.hpp"

#include <gtest/gtest.h>

#include "util/json/json.hpp"

namespace asset_settings {
namespace {

using agent::workflow::HardLimits;
using lane_b::make::types::MakeLimits;

// The allowed list and the sizes are set independently, so a test can build limits that validate()
// refuses, such as an allowed asset with no size.
HardLimits selected(std::vector<std::string> allowed, std::map<std::string, std::uint64_t> sizes) {
  HardLimits limits;
  limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
  limits.allowed_assets = std::move(allowed);
  limits.max_sizes = std::move(sizes);
  return limits;
}

MakeLimits make(std::vector<std::string> allowed, std::string cap) {
  MakeLimits limits;
  limits.allowed_assets = std::move(allowed);
  limits.max_size = std::move(cap);
  return limits;
}

TEST(AssetSettingsMigration, SheetAndMakeAssets) {
  // BTCUSDT is on both sides: the lower of 5 and 2.5 is 2.5, cut to the whole number 2, and it
  // needs review because the two caps differ. ETHUSDT is on the sheet side only and keeps 3.
  // SOLUSDT is on the Make side only and keeps 2.5 uncut.
  const auto saved = migrated(selected({"BTCUSDT", "ETHUSDT"}, {{"BTCUSDT", 5}, {"ETHUSDT", 3}}),
                              make({"BTCUSDT", "SOLUSDT"}, "2.5"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(to_text(*saved),
            R"({"schemaVersion":1,"revision":0,"quoteSheetsMode":"selected",)"
            R"("newAssetMaxSize":"9007199254740991","newCustomAssetMaxSize":"2.5",)"
            R"("migrationAcknowledged":false,"assets":{)"
            R"("BTCUSDT":{"quoteSheets":true,"customQuotes":true,"maxSize":"2",)"
            R"("preMigrationSheetCap":"5","preMigrationCustomCap":"2.5"},)"
            R"("ETHUSDT":{"quoteSheets":true,"customQuotes":false,"maxSize":"3",)"
            R"("preMigrationSheetCap":"3","preMigrationCustomCap":"2.5"},)"
            R"("SOLUSDT":{"quoteSheets":false,"customQuotes":true,"maxSize":"2.5",)"
            R"("preMigrationSheetCap":"9007199254740991","preMigrationCustomCap":"2.5"}},)"
            R"("needsCapReview":["BTCUSDT"],"observedAssets":[],"delistedAssets":[]})");
}

TEST(AssetSettingsMigration, CapsCompareByValue) {
  struct Case {
    std::uint64_t sheet;
    const char* make_cap;
    const char* max_size;
    bool review;
  };
  // 4 and "4.0" are the same number, so no review is needed. With 7 and "0.5", cutting 0.5 would
  // leave 0, so the cap becomes 1. With 3 and "10" the result is 3; a comparison as text would put
  // "10" first.
  const Case cases[] = {{4, "4.0", "4", false}, {7, "0.5", "1", true}, {3, "10", "3", true}};
  for (const auto& c : cases) {
    const auto saved =
        migrated(selected({"BTCUSDT"}, {{"BTCUSDT", c.sheet}}), make({"BTCUSDT"}, c.make_cap))
            .value();
    EXPECT_EQ(saved.assets.at("BTCUSDT").max_size, c.max_size) << c.make_cap;
    EXPECT_EQ(saved.needs_cap_review.size(), c.review ? 1u : 0u) << c.make_cap;
  }
}

TEST(AssetSettingsMigration, ModeAndSizeOnlyAssets) {
  // XRPUSDT has a size but is allowed on neither side. It still gets an entry, with both switches
  // off and its sheet cap of 4 rather than the Make cap of 1.
  HardLimits absent_mode = selected({}, {{"XRPUSDT", 4}});
  absent_mode.allowed_asset_mode.reset();
  const auto saved = migrated(absent_mode, make({}, "1")).value();
  EXPECT_EQ(saved.quote_sheets_mode, assets::AllowedAssetMode::selected);
  const Asset& xrp = saved.assets.at("XRPUSDT");
  EXPECT_FALSE(xrp.quote_sheets);
  EXPECT_FALSE(xrp.custom_quotes);
  EXPECT_EQ(xrp.max_size, "4");

  // Under allListed the empty allowed list does not matter: ETHUSDT arrives from the Make side and
  // still has quote_sheets on.
  HardLimits all = selected({}, {});
  all.allowed_asset_mode = assets::AllowedAssetMode::allListed;
  EXPECT_TRUE(migrated(all, make({"ETHUSDT"}, "1")).value().assets.at("ETHUSDT").quote_sheets);
}

TEST(AssetSettingsMigration, Refusals) {
  EXPECT_EQ(migrated(selected({"BTCUSDT"}, {}), make({}, "1")).error(),
            agent::workflow::kInvalidLimits);
  // Faults on the Make side, a zero cap or an underscore in a name, give kUnreadable instead of
  // the sheet side's kInvalidLimits.
  EXPECT_EQ(migrated(selected({}, {}), make({}, "0")).error(), kUnreadable);
  EXPECT_EQ(migrated(selected({}, {}), make({"BTC_USDT"}, "1")).error(), kUnreadable);
}

TEST(HardLimitsJson, ModeLeftOutWhenAbsent) {
  HardLimits limits = selected({"BTCUSDT"}, {{"BTCUSDT", 2}});
  EXPECT_EQ(util::json::to_text(limits),
            R"({"allowedAssetMode":"selected","allowedAssets":["BTCUSDT"],"maxSizes":{"BTCUSDT":2}})");
  limits.allowed_asset_mode.reset();
  EXPECT_EQ(util::json::to_text(limits), R"({"allowedAssets":["BTCUSDT"],"maxSizes":{"BTCUSDT":2}})");
  const auto null_mode = util::json::decode_text<HardLimits>(
      R"({"allowedAssetMode":null,"allowedAssets":[],"maxSizes":{}})");
  ASSERT_TRUE(null_mode.has_value());
  EXPECT_FALSE(null_mode->allowed_asset_mode.has_value());
  // Besides the plain string, the mode may be an object with the mode name as its key and null as
  // the value.
  for (const char* tagged : {R"({"allListed":null})", R"({"selected":null})"}) {
    const auto read = util::json::decode_text<HardLimits>(std::string(R"({"allowedAssetMode":)") +
                                                          tagged + R"(,"allowedAssets":[],"maxSizes":{}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->allowed_asset_mode.has_value());
  }
  // Refused in turn: an unknown key, a missing maxSizes, a mode object whose value is not null, a
  // number as mode, and a mode name in the wrong case.
  for (const char* text : {R"({"allowedAssets":[],"maxSizes":{},"x":1})", R"({"allowedAssets":[]})",
                           R"({"allowedAssetMode":{"selected":["BTCUSDT"]},"allowedAssets":[],"maxSizes":{}})",
                           R"({"allowedAssetMode":7,"allowedAssets":[],"maxSizes":{}})",
                           R"({"allowedAssetMode":"Selected","allowedAssets":[],"maxSizes":{}})"}) {
    EXPECT_FALSE(util::json::decode_text<HardLimits>(text).has_value()) << text;
  }
}

TEST(HardLimitsValidate, Table) {
  struct Case {
    HardLimits limits;
    bool valid;
  };
  // A size without an allowed entry is fine, but an allowed entry needs a size. Sizes run from 1
  // to 9007199254740991 inclusive, so 0 and 9007199254740992 both fail.
  const Case cases[] = {
      {HardLimits{}, true},
      {selected({"BTCUSDT"}, {}), false},
      {selected({"BTCUSDT", "BTCUSDT"}, {{"BTCUSDT", 1}}), false},
      {selected({}, {{"BTCUSDT", 0}}), false},
      {selected({}, {{"BTCUSDT", 9'007'199'254'740'992}}), false},
      {selected({"BTCUSDT"}, {{"BTCUSDT", 9'007'199'254'740'991}}), true},
      {selected({}, {{"ETHUSDT", 3}}), true},
      {selected({}, {{"eth", 3}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].limits.validate().has_value(), cases[i].valid) << i;
  }
}

}  // namespace
}  // namespace asset_settings
