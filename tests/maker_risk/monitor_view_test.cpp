/*
 * Pins down the exact JSON that a monitoring view and a refusal record turn into, so a changed
 * key, order or null shows up as a text mismatch. The view tests build a disabled view, or an
 * unavailable one from a policy, then compare the serialised text and read a few fields directly.
 * An unavailable view still reports the configured limits while its measured values are null or
 * zero, and its activity detail depends on having a timestamp.
 */
#include <gtest/gtest.h>

#include <string>

#include "maker_risk/monitor/view.hpp"
#include "maker_risk/policy.hpp"
#include "util/json/json.hpp"

namespace maker_risk::monitor {
namespace {

TEST(MonitorView, DisabledFirstValue) {
  EXPECT_EQ(util::json::to_text(View::disabled(std::nullopt)),
            R"j({"enabled":false,"label":"Monitored by this app (best effort)","asOfMs":null,)j"
            R"("available":true,"reason":null,"totalVega01Usd":null,"totalLimitUsd":null,)"
            R"("assets":{}})");
  EXPECT_EQ(View::disabled(5).as_of_ms, 5);
}

TEST(MonitorView, NegativeZeroIsWrittenAsSuch) {
  View view = View::disabled(1);
  view.enabled = true;
  // Negative zero equals zero in a comparison, so the check looks for the minus sign in the text
  // instead.
  view.total_vega01_usd = -0.0;
  EXPECT_NE(util::json::to_text(view).find(R"("totalVega01Usd":-0.0)"), std::string::npos);
}

TEST(MonitorView, UnavailableListsEveryAssetWithItsCaps) {
  Policy p;
  p.enabled = true;
  p.total_vega01_usd = 300;
  AssetLimits limits;
  limits.delta_usd = 1000;
  limits.vega01_usd = 50;
  limits.filled_per_hour = {1, 2, 3, 4, 5, 6};
  p.assets["BTC"] = limits;
  p.assets["ETH"] = limits;
  activity::ActivityLimits activity;
  activity.total.daily_loss_limit_usd = "10";
  // ETH alone gets an activity limit of its own, which lets the two assets differ below once a
  // time is given.
  activity.assets["ETH"].fill_count_limits = {1, std::nullopt, std::nullopt, std::nullopt};
  p.activity_limits = activity;

  // Without a time, even the configured total and ETH limits yield no activity. The caps survive:
  // the fill limits 1 to 6 come back as fillBudgets.
  const View no_time = unavailable(p, std::nullopt, "Exchange time unavailable.");
  EXPECT_FALSE(no_time.total_activity);
  EXPECT_FALSE(no_time.assets.at("ETH").activity);
  EXPECT_EQ(util::json::to_text(no_time.assets.at("BTC")),
            R"({"greekBasis":null,"deltaUsd":null,"vega01Usd":null,"deltaLimitUsd":1000.0,)"
            R"("vega01LimitUsd":50.0,"countsAvailable":false,"filledPerHour":[0,0,0,0,0,0],)"
            R"("fillBudgets":[1,2,3,4,5,6],"remaining":[0,0,0,0,0,0],"curve":null,)"
            R"("curveSources":null,"taper":0.0,"allowance":0,"baselineSize":null,)"
            R"("effectiveSize":0,"paused":false,"withdrawalPending":false,)"
            R"("reason":"Exchange time unavailable."})");
  const std::string text = util::json::to_text(no_time);
  EXPECT_EQ(text.substr(0, text.find(R"(,"assets")")),
            R"j({"enabled":true,"label":"Monitored by this app (best effort)","asOfMs":null,)j"
            R"("available":false,"reason":"Exchange time unavailable.","totalVega01Usd":null,)"
            R"("totalLimitUsd":300.0)");

  const View timed = unavailable(p, 1000, "Open inventory unavailable.");
  ASSERT_TRUE(timed.total_activity);
  EXPECT_FALSE(timed.total_activity->available);
  EXPECT_EQ(timed.as_of_ms, 1000);
  ASSERT_TRUE(timed.assets.at("ETH").activity);
  EXPECT_FALSE(timed.assets.at("ETH").activity->available);
  EXPECT_FALSE(timed.assets.at("BTC").activity);  // no limit of its own
}

TEST(Refuse, CompactRecordInKeyOrder) {
  EXPECT_EQ(refuse("BTC", "risk_paused", std::nullopt, 5,
                   "Whole asset paused; explicit human recheck required"),
            R"({"origin":"desktop","code":"risk_paused","asset":"BTC","limit":null,)"
            R"("proposed":5,"reason":"Whole asset paused; explicit human recheck required"})");
  // The quote inside the symbol must come out escaped, or the record would not parse as JSON.
  EXPECT_EQ(refuse("A\"B", "risk_size_limit", 3, 9, "x"),
            R"({"origin":"desktop","code":"risk_size_limit","asset":"A\"B","limit":3,)"
            R"("proposed":9,"reason":"x"})");
}

}  // namespace
}  // namespace maker_risk::monitor
