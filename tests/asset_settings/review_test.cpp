/*
 * Checks the arithmetic behind a review of changed asset settings. Stored settings and an edited
 * copy go into widenings, which lists the lanes whose cap would rise, and
 * require_widening_confirmation then refuses a non-empty list unless the user confirmed it. The
 * same edited copy drives implied_make_settings, which carries the custom-quote assets and their
 * largest cap into existing make settings. The tables share one pattern: start from current(),
 * apply one small edit, compare the whole result including its order.
 */
#include "asset_settings/commands/review.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asset_settings/commands/apply.hpp"

namespace asset_settings::commands {
namespace {

using assets::AllowedAssetMode;

// Leaves the older caps at uncapped for the sheet and 1 for custom quotes unless a test names
// them. They matter once a lane is switched on, because the new cap is then compared with the
// older one.
Asset entry(bool sheet, bool custom, std::string cap, std::string sheet_cap = kUncappedSheet,
            std::string custom_cap = "1") {
  return Asset{sheet, custom, std::move(cap), std::move(sheet_cap), std::move(custom_cap)};
}

// A "selected" document with BTC on both lanes (cap 4), ETH on the sheet only (cap 2, its older
// custom cap 3) and SOL on custom quotes only (cap 2, its older sheet cap 1).
Saved current() {
  Saved saved;
  saved.new_asset_max_size = "10";
  saved.new_custom_asset_max_size = "1";
  saved.assets["BTCUSDT"] = entry(true, true, "4");
  saved.assets["ETHUSDT"] = entry(true, false, "2", kUncappedSheet, "3");
  saved.assets["SOLUSDT"] = entry(false, true, "2", "1");
  return saved;
}

// XRPUSDT is listed but has no entry in current(), so it serves as the unconfigured asset in the
// cases below.
const std::vector<std::string> kListed = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"};

TEST(AssetSettingsWidenings, OnlyIncreasesOfLanesTheDraftEnables) {
  struct Case {
    const char* name;
    std::function<void(Saved&)> edit;
    std::vector<Widening> expected;
  };
  // The sheet lane compares and reports whole parts, while the custom lane compares full decimals
  // and reports the text: 4.7 on the sheet appears as 4, 2.5 on custom quotes as 2.5. A lane that
  // was off is measured against its older cap. In the last case SOL joins the sheet at 2 against
  // an older 1 and is listed, while XRP joins at 10 against an uncapped sheet and is not.
  const Case cases[] = {
      {"nothing changed", [](Saved&) {}, {}},
      {"a sheet cap within its whole part", [](Saved& d) { d.assets["ETHUSDT"].max_size = "2.7"; }, {}},
      {"a sheet cap raised to 4.7 counts as 4",
       [](Saved& d) { d.assets["ETHUSDT"].max_size = "4.7"; },
       {{"ETHUSDT", "Quote sheets", "2", "4"}}},
      {"a sheet cap 4 to 5 on an asset on both lanes",
       [](Saved& d) { d.assets["BTCUSDT"].max_size = "5"; },
       {{"BTCUSDT", "Quote sheets", "4", "5"}, {"BTCUSDT", "Custom quotes", "4", "5"}}},
      {"a custom cap 2 to 2.5", [](Saved& d) { d.assets["SOLUSDT"].max_size = "2.5"; },
       {{"SOLUSDT", "Custom quotes", "2", "2.5"}}},
      {"a custom cap 2 to 2.0", [](Saved& d) { d.assets["SOLUSDT"].max_size = "2.0"; }, {}},
      {"a lowered cap", [](Saved& d) { d.assets["BTCUSDT"].max_size = "1"; }, {}},
      {"lanes switched off", [](Saved& d) {
         // The cap rises from 4 to 9, but with both lanes off it grants nothing, so nothing is
         // listed.
         d.assets["BTCUSDT"] = entry(false, false, "9");
       }, {}},
      {"custom quotes on at the older cap 3",
       [](Saved& d) {
         // The custom lane opens at exactly its older cap, 3 against 3, so only the sheet's rise
         // from 2 is listed.
         d.assets["ETHUSDT"].custom_quotes = true;
         d.assets["ETHUSDT"].max_size = "3";
       },
       {{"ETHUSDT", "Quote sheets", "2", "3"}}},
      {"custom quotes on above the older cap 3",
       [](Saved& d) {
         // The same cap gives two readings: the sheet sees 3 against 2, custom quotes see 3.5
         // against the older 3.
         d.assets["ETHUSDT"].custom_quotes = true;
         d.assets["ETHUSDT"].max_size = "3.5";
       },
       {{"ETHUSDT", "Quote sheets", "2", "3"}, {"ETHUSDT", "Custom quotes", "3", "3.5"}}},
      {"an unconfigured asset on the sheet",
       [](Saved& d) { d.assets["XRPUSDT"] = entry(true, false, "50"); }, {}},
      {"an unconfigured asset on custom quotes above the new-asset custom cap",
       [](Saved& d) { d.assets["XRPUSDT"] = entry(false, true, "1.5"); },
       {{"XRPUSDT", "Custom quotes", "1", "1.5"}}},
      {"two assets in symbol order",
       [](Saved& d) {
         // SOL is edited before BTC, yet BTC is expected first, with its sheet lane ahead of its
         // custom lane.
         d.assets["SOLUSDT"].max_size = "3";
         d.assets["BTCUSDT"].max_size = "6";
       },
       {{"BTCUSDT", "Quote sheets", "4", "6"},
        {"BTCUSDT", "Custom quotes", "4", "6"},
        {"SOLUSDT", "Custom quotes", "2", "3"}}},
      {"every listed asset on the sheet: against their older sheet caps",
       [](Saved& d) { d.quote_sheets_mode = AllowedAssetMode::allListed; },
       {{"SOLUSDT", "Quote sheets", "1", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved draft = current();
    c.edit(draft);
    // Each draft has to be a valid document, so an empty result cannot be put down to a malformed
    // edit.
    ASSERT_TRUE(draft.validate());
    EXPECT_EQ(widenings(current(), draft, kListed), c.expected);
  }
}

// An asset whose current cap cannot be read as a decimal widens whatever the new cap; a new cap
// that cannot be read never does.
TEST(AssetSettingsWidenings, AnUnreadableCapIsNone) {
  Saved before = current();
  // The unreadable cap is reported with its text unchanged, as the "-1" in the expected row shows.
  before.assets["SOLUSDT"].max_size = "-1";
  Saved draft = current();
  EXPECT_EQ(widenings(before, draft, kListed),
            (std::vector<Widening>{{"SOLUSDT", "Custom quotes", "-1", "2"}}));
  draft.assets["SOLUSDT"].max_size = "x";
  EXPECT_TRUE(widenings(current(), draft, kListed).empty());
}

// The sheet lane compares whole caps: 4.2 to 4.7 raises nothing, 4 to 5 does.
TEST(AssetSettingsWidenings, SheetCapsCompareTheirWholeParts) {
  Saved before = current();
  before.assets["ETHUSDT"].max_size = "4.2";
  Saved draft = before;
  draft.assets["ETHUSDT"].max_size = "4.7";
  EXPECT_TRUE(widenings(before, draft, kListed).empty());
  // The expected row starts from 4 and not 4.2, because the reported old cap is cut to its whole
  // part too.
  draft.assets["ETHUSDT"].max_size = "5";
  EXPECT_EQ(widenings(before, draft, kListed),
            (std::vector<Widening>{{"ETHUSDT", "Quote sheets", "4", "5"}}));
}

// Assets already allowed keep their order, new ones go to the end, and the cap becomes the largest
// among the draft's custom-quote assets. A cap of equal value keeps its existing text, so a mere
// difference in notation changes nothing.
TEST(AssetSettingsReview, ImpliedMakeSettings) {
  const auto settings = [](std::vector<std::string> allowed, std::string max_size) {
    lane_b::make::types::MakeSettings out;
    out.limits.allowed_assets = std::move(allowed);
    out.limits.max_size = std::move(max_size);
    // Set in both the input and the expected value, so the comparison also covers a field outside
    // the limits.
    out.concurrency = 7;
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(Saved&)> edit;
    lane_b::make::types::MakeSettings from;
    lane_b::make::types::MakeSettings expected;
  };
  const Case cases[] = {
      {"already in line", [](Saved&) {}, settings({"SOLUSDT", "BTCUSDT"}, "4"),
       settings({"SOLUSDT", "BTCUSDT"}, "4")},
      {"an equal value keeps its text", [](Saved&) {}, settings({"SOLUSDT", "BTCUSDT"}, "4.0"),
       settings({"SOLUSDT", "BTCUSDT"}, "4.0")},
      {"a new asset appended with the largest cap",
       [](Saved& d) { d.assets["XRPUSDT"] = entry(false, true, "6"); },
       settings({"SOLUSDT", "BTCUSDT"}, "4"), settings({"SOLUSDT", "BTCUSDT", "XRPUSDT"}, "6")},
      {"the only custom asset lowered from 5 to 3",
       [](Saved& d) {
         // With BTC off, SOL's 3 is the largest cap left, so the make cap follows it down from 5.
         d.assets["BTCUSDT"].custom_quotes = false;
         d.assets["SOLUSDT"].max_size = "3";
       },
       settings({"SOLUSDT"}, "5"), settings({"SOLUSDT"}, "3")},
      {"3.0 against a largest cap of 3",
       [](Saved& d) {
         d.assets["BTCUSDT"].custom_quotes = false;
         d.assets["SOLUSDT"].max_size = "3";
       },
       settings({"SOLUSDT"}, "3.0"), settings({"SOLUSDT"}, "3.0")},
      {"an asset switched off leaves the others in their order",
       [](Saved& d) {
         // ETH brings its own cap of 2, equal to SOL's, so the cap drops from 4 to 2 once BTC is
         // gone.
         d.assets["BTCUSDT"].custom_quotes = false;
         d.assets["ETHUSDT"].custom_quotes = true;
       },
       settings({"SOLUSDT", "BTCUSDT", "ETHUSDT"}, "4"), settings({"SOLUSDT", "ETHUSDT"}, "2")},
      {"of equal caps the later asset's text",
       [](Saved& d) { d.assets["BTCUSDT"].max_size = "2.00"; }, settings({"BTCUSDT", "SOLUSDT"}, "9"),
       settings({"BTCUSDT", "SOLUSDT"}, "2")},
      {"no custom asset left: the cap stays",
       [](Saved& d) {
         // Without a custom asset there is no largest cap to take, so the list empties and the 4
         // remains.
         d.assets["BTCUSDT"].custom_quotes = false;
         d.assets["SOLUSDT"].custom_quotes = false;
       },
       settings({"SOLUSDT", "BTCUSDT"}, "4"), settings({}, "4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved draft = current();
    c.edit(draft);
    EXPECT_EQ(implied_make_settings(c.from, draft), c.expected);
  }
}

TEST(AssetSettingsApply, WideningsNeedTheConfirmation) {
  const std::vector<Widening> one = {{"BTCUSDT", "Quote sheets", "4", "5"}};
  EXPECT_EQ(require_widening_confirmation(one, false).error(),
            "Confirm the displayed cap increases before saving asset settings.");
  EXPECT_TRUE(require_widening_confirmation(one, true));
  // An empty list passes without confirmation, so lowering caps does not ask the user for
  // anything.
  EXPECT_TRUE(require_widening_confirmation({}, false));
}

}  // namespace
}  // namespace asset_settings::commands
