/*
 * Covers the quote profile, which raises a sheet's volatilities and edge to configured minimums
 * and sets where size tapering starts. A profile holds no caps or floor curves of its own:
 * validation, the effective-sheet check and the prompt block take the policy as an argument, and
 * the floor curve is passed in when a sheet is raised. The tests share one policy and one profile
 * and switch either off to show what then stops applying.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "maker_risk/policy.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"
#include "util/json/json.hpp"

namespace maker_risk::quote_profile {
namespace {

constexpr const char* kMonitoringOff = "Enable cap monitoring before enabling quote constraints";
constexpr const char* kConstraints =
    "Quote constraints need configured assets, edge in [0, 0.999], and size taper start from 0 to "
    "50 percent";
constexpr const char* kBoundsChanged =
    "Quote bounds changed. Preview and review the effective sheet again.";

// BTC has a floor curve and ETH has none, which gives the tests an asset with a volatility floor
// and one without. SOL is left out to stand for an unconfigured asset.
Policy policy() {
  Policy p;
  p.enabled = true;
  p.total_vega01_usd = 100;
  AssetLimits limits;
  limits.delta_usd = 1000;
  limits.vega01_usd = 50;
  limits.floor_vol = Curve{0.4, 0.4, 0.5, 0.5, 0.6, 0.6};
  p.assets["BTC"] = limits;
  // BTC already holds its own copy, so clearing the curve here affects ETH alone.
  limits.floor_vol.reset();
  p.assets["ETH"] = limits;
  return p;
}

// Has an entry for BTC only. The taper is in percent, so the default 20 means a start at 0.2 of
// the cap.
QuoteProfile profile(double min_edge = 0.02, double taper = 20) {
  QuoteProfile q;
  q.enabled = true;
  q.assets["BTC"] = QuoteAsset{min_edge, taper};
  return q;
}

std::string check(const QuoteProfile& q, const Policy& p) {
  const auto r = q.validate(p);
  return r ? "ok" : r.error();
}

TEST(QuoteProfileValidate, Table) {
  const Policy p = policy();
  Policy off = p;
  off.enabled = false;
  // Edge, taper and asset are all wrong, yet the answer is that monitoring is off, so that rule is
  // checked before the values.
  QuoteProfile bad_everything = profile(5, 90);
  bad_everything.assets["ZZZ"] = {};
  EXPECT_EQ(check(bad_everything, off), kMonitoringOff);
  EXPECT_EQ(check(QuoteProfile{}, off), "ok");  // disabled profile, disabled policy
  EXPECT_EQ(check(profile(0.999, 50), p), "ok");
  EXPECT_EQ(check(profile(0.9991, 50), p), kConstraints);
  EXPECT_EQ(check(profile(0.5, 50.0001), p), kConstraints);
  // Negative zero compares equal to zero and therefore lies inside both ranges.
  EXPECT_EQ(check(profile(-0.0, -0.0), p), "ok");
  EXPECT_EQ(check(profile(NAN), p), kConstraints);
  EXPECT_EQ(check(profile(0.1, INFINITY), p), kConstraints);
  QuoteProfile no_edge;
  no_edge.enabled = true;
  no_edge.assets["BTC"] = QuoteAsset{};
  EXPECT_EQ(check(no_edge, p), "ok");
  QuoteProfile unconfigured = profile();
  unconfigured.assets["SOL"] = {};
  EXPECT_EQ(check(unconfigured, p), kConstraints);
  QuoteProfile empty;
  empty.enabled = true;
  EXPECT_EQ(check(empty, p), "ok");
  // 129 entries fail even when every one is configured.
  Policy wide = p;
  QuoteProfile many;
  for (int i = 0; i < 129; ++i) {
    wide.assets["A" + std::to_string(i)] = p.assets.at("ETH");
    many.assets["A" + std::to_string(i)] = {};
  }
  // The limit counts the profile's entries, not the policy's: removing one leaves 128 and passes,
  // although the policy still holds 131 assets.
  EXPECT_EQ(check(many, wide), kConstraints);
  many.assets.erase("A0");
  EXPECT_EQ(check(many, wide), "ok");
}

// A missing taper start and an explicit null both become 50, and writing then spells the default
// out. The two top-level members have no default and must be present.
TEST(QuoteProfileJson, TaperStartDefaultsAndShape) {
  const auto read = util::json::decode_text<QuoteProfile>(
      R"({"enabled":true,"assets":{"BTC":{},"ETH":{"minEdge":null,"sizeTaperStartPct":null}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->assets.at("BTC").size_taper_start_pct, 50);
  EXPECT_EQ(read->assets.at("ETH").size_taper_start_pct, 50);
  EXPECT_EQ(util::json::to_text(*read),
            R"({"enabled":true,"assets":{"BTC":{"minEdge":null,"sizeTaperStartPct":50.0},)"
            R"("ETH":{"minEdge":null,"sizeTaperStartPct":50.0}}})");
  EXPECT_EQ(util::json::decode_text<QuoteProfile>(R"({"assets":{}})").error(),
            "missing field `enabled`");
  EXPECT_EQ(util::json::decode_text<QuoteProfile>(R"({"enabled":false})").error(),
            "missing field `assets`");
  EXPECT_EQ(util::json::decode_text<QuoteProfile>(R"({"enabled":false,"assets":{"B":1}})").error(),
            "assets.B: invalid type: integer `1`, expected struct QuoteAsset");
  EXPECT_EQ(util::json::decode_text<QuoteProfile>(R"({"enabled":false,"assets":{},"x":1})").error(),
            "unknown field `x`, expected `enabled` or `assets`");
}

TEST(QuoteProfileTaper, StartAndFactor) {
  EXPECT_DOUBLE_EQ(profile().taper_start("BTC"), 0.2);
  // A disabled profile ignores its own BTC entry and falls back to 0.5, the same value an asset
  // without an entry gets.
  QuoteProfile disabled = profile();
  disabled.enabled = false;
  EXPECT_EQ(disabled.taper_start("BTC"), 0.5);
  EXPECT_EQ(profile().taper_start("ETH"), 0.5);
  // Sizes keep the full factor of 1 up to the start, then fall in a line to 0 at full use. Here (1
  // - 0.75) / (1 - 0.5) gives 0.5. Use above the cap stays at 0 and does not turn negative.
  EXPECT_EQ(taper(0.75, 0.5), 0.5);
  EXPECT_EQ(taper(0.4, 0.5), 1);
  EXPECT_EQ(taper(0.5, 0.5), 1);
  EXPECT_EQ(taper(1, 0.5), 0);
  EXPECT_EQ(taper(3, 0.5), 0);
}

TEST(QuoteProfileEffective, RaisesOnlyWhileEnabled) {
  const Policy p = policy();
  const Sheet sheet{{0.3, 0.45, 0.45, 0.7, 0.5, 0.9}, 0.01};
  QuoteProfile disabled = profile();
  disabled.enabled = false;
  EXPECT_EQ(disabled.effective("BTC", p.assets.at("BTC").floor_vol, sheet), sheet);
  // Each value becomes the larger of the sheet's and the minimum. The first volatility rises from
  // 0.3 to 0.4, the second stays at 0.45 because its floor is 0.4, and the edge goes from 0.01 to
  // 0.02.
  const Sheet raised = profile().effective("BTC", p.assets.at("BTC").floor_vol, sheet);
  EXPECT_EQ(raised, (Sheet{{0.4, 0.45, 0.5, 0.7, 0.6, 0.9}, 0.02}));
  // A value that is not a number gives way to the other side.
  const Sheet nan_sheet{{NAN, 0.45, 0.45, 0.7, 0.5, 0.9}, NAN};
  const Sheet from_nan = profile().effective("BTC", p.assets.at("BTC").floor_vol, nan_sheet);
  EXPECT_EQ(from_nan.vols[0], 0.4);
  EXPECT_EQ(from_nan.edge, 0.02);
  // No floor curve and no entry: unchanged.
  EXPECT_EQ(profile().effective("ETH", std::nullopt, sheet), sheet);
}

TEST(QuoteProfileRequireEffective, RefusesSheetsThatAreNotTheirOwnEffectiveSheet) {
  const Policy p = policy();
  const QuoteProfile q = profile();
  const auto require = [&](const QuoteProfile& profile, const Policy& policy, std::string asset,
                           const Sheet& sheet) {
    const auto r = profile.require_effective(policy, asset, sheet);
    return r ? std::string("ok") : r.error();
  };
  // The volatilities already meet the floor curve, so the edge of 0.01 against a minimum of 0.02
  // is what causes the refusal.
  const Sheet below_edge{{0.4, 0.45, 0.5, 0.7, 0.6, 0.9}, 0.01};
  EXPECT_EQ(require(q, p, "BTC", below_edge), kBoundsChanged);
  // Raising the sheet first is the way to pass: a second raise would change nothing, which is what
  // the check requires.
  const Sheet fixed = q.effective("BTC", p.assets.at("BTC").floor_vol, below_edge);
  EXPECT_EQ(require(q, p, "BTC", fixed), "ok");
  EXPECT_EQ(require(q, p, "BTC", Sheet{{0.3, 0.45, 0.5, 0.7, 0.6, 0.9}, 0.02}), kBoundsChanged);
  QuoteProfile disabled = q;
  disabled.enabled = false;
  EXPECT_EQ(require(disabled, p, "BTC", below_edge), "ok");
  Policy off = p;
  off.enabled = false;
  // The same sheet passed above, so the refusal comes from the policy being off while the profile
  // is still enabled.
  EXPECT_EQ(require(q, off, "BTC", fixed), kMonitoringOff);
  // The merged-values check speaks first, with its own sentence.
  EXPECT_EQ(require(q, p, "BTC", Sheet{{0.4, 0.45, 0.5, 0.7, 0.6, 11}, 0.02}),
            "BTC: 1d vol must be in (0, 10]");
  EXPECT_EQ(require(q, p, "BTC", Sheet{{0.4, 0.45, 0.5, 0.7, 0.6, 0.9}, 1}),
            "BTC: edge must be in [0, 0.999]");
  EXPECT_EQ(require(q, p, "SOL", fixed), "Quote constraints need configured asset caps");
}

TEST(QuoteProfilePrompt, DescribesConfiguredAssetsInTheList) {
  Policy p = policy();
  p.assets.at("ETH").vega01_usd = INFINITY;  // not finite: written as null
  QuoteProfile q;
  q.enabled = true;
  q.assets["BTC"] = QuoteAsset{0.02, 7};
  // The assets are listed out of order and include one without caps. The block comes out sorted by
  // key, and SOL is left out. BTC's taper of 7 prints as 7.000000000000001 because it is turned
  // into a fraction and back, and 0.07 times 100 is not exactly 7 in doubles.
  const auto block = q.prompt(p, {"ETH", "BTC", "SOL"}, 42);
  EXPECT_EQ(util::json::dump(block),
            R"({"assets":{"BTC":{"deltaUsd":1000.0,"floorVol":[0.4,0.4,0.5,0.5,0.6,0.6],)"
            R"("minEdge":0.02,"quoteFloorEnabled":true,"sizeTaperStartPct":7.000000000000001,)"
            R"("vega01Usd":50.0},"ETH":{"deltaUsd":1000.0,"floorVol":null,"minEdge":null,)"
            R"("quoteFloorEnabled":false,"sizeTaperStartPct":50.0,"vega01Usd":null}},)"
            R"("capMonitoringEnabled":true,"enforcement":"This app only (best effort). Quote )"
            R"(floors apply only when quoteBoundsEnabled; cap monitoring and missing-data pauses )"
            R"(apply only when capMonitoringEnabled. One whole-asset size taper; never raise sizes )"
            R"(or limits; saving never resumes quoting","quoteBoundsEnabled":true,"revision":42,)"
            R"("totalVega01Usd":100.0,"units":{"deltaUsd":"USD dollar delta",)"
            R"("floorVol":"annual decimal sigma, 1m/5m/15m/1h/4h/1d",)"
            R"("minEdge":"USD per $1 contract; 0.01 is 1 cent",)"
            R"("sizeTaperStartPct":"percent of cap utilization, 0 to 50",)"
            R"("vega01Usd":"USD per +1 annual volatility percentage point"}})");
  // Pins the length of the sentence in bytes, so a lost or doubled space where the literals join
  // is noticed.
  EXPECT_EQ(block.at("enforcement").get<std::string>().size(), 240u);

  // With the profile disabled, BTC's stored edge and taper must not reach the prompt, which
  // reports null and the default 50 as if there were no entry.
  const auto disabled = QuoteProfile{false, q.assets}.prompt(p, {"BTC"}, 1);
  EXPECT_EQ(disabled.at("assets").at("BTC").at("minEdge"), nullptr);
  EXPECT_EQ(disabled.at("assets").at("BTC").at("quoteFloorEnabled"), false);
  EXPECT_EQ(disabled.at("assets").at("BTC").at("sizeTaperStartPct"), 50.0);
  // An empty list gives an empty object, not null, so readers can still treat the member as a map.
  EXPECT_EQ(q.prompt(p, {}, 1).at("assets"), nlohmann::json::object());
}

}  // namespace
}  // namespace maker_risk::quote_profile
