// The maker-risk views of the read tools: the policy view and the utilisation view.
#include <gtest/gtest.h>

#include <functional>

#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/policy.hpp"
#include "mcp/maker_risk/views.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using maker_risk::Policy;

// All times in these tests are offsets from this fixed instant, so the freshness edge can be
// tested to the millisecond without reading the wall clock.
constexpr std::int64_t kNow = 1'800'000'000'000;
// The fixture stamps this one value on the catalog, the positions and three ledger fields.
// Coverage counts as available only while they agree, so a case breaks it by setting one field to
// 6.
constexpr std::uint64_t kGeneration = 7;

// Only the two USD limits vary between assets. Each array has six slots, matching the six horizons
// from 1m to 1d that the policy view lists.
maker_risk::AssetLimits limits(double delta, double vega) {
  maker_risk::AssetLimits a;
  a.delta_usd = delta;
  a.vega01_usd = vega;
  a.max_sizes = {50, 40, 90, 90, 90, 90};
  a.filled_per_hour = {100, 100, 100, 100, 100, 100};
  return a;
}

// SOLUSDT gets no limits here although kVisible names it, so the views must leave it out. Each
// call builds a new, equal policy, so a fingerprint taken from one copy also matches another.
Policy policy() {
  Policy p;
  p.enabled = true;
  p.total_vega01_usd = 1000;
  p.assets["BTCUSDT"] = limits(1000, 500);
  p.assets["ETHUSDT"] = limits(800, 400);
  return p;
}

// Delta and vega vary and the rest is fixed. The first test compares a whole asset entry as text,
// so a value changed here must be changed there too.
maker_risk::monitor::AssetView asset_view(double delta, double vega) {
  maker_risk::monitor::AssetView view;
  view.delta_usd = delta;
  view.vega01_usd = vega;
  view.curve = std::array<double, 6>{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  view.curve_sources = std::array<std::string, 6>{"rv1h", "rv1h", "rv1h", "rv1h", "rv1h", "floor"};
  view.counts_available = true;
  view.filled_per_hour = {1, 2, 3, 4, 5, 6};
  // These are set independently of the limits: 100 allowed less 1 filled would be 99, yet the view
  // is expected to show 9. It reports the evaluation's figure and does not recompute it.
  view.remaining = {9, 8, 7, 6, 5, 4};
  view.baseline_size = 10;
  view.effective_size = 8;
  view.greek_basis = "mixed";
  return view;
}

// Everything the utilisation view needs, healthy and fresh: an evaluation 2000 ms before the
// exchange's time (the server clock reads "in the future", so its estimate stays put).
exchange::ExchangeSnapshot healthy(const Policy& p) {
  exchange::ExchangeSnapshot s;
  s.server_clock = exchange::ServerClock{kNow, std::chrono::steady_clock::now() + std::chrono::hours(1)};
  s.catalog_generation = kGeneration;
  s.positions_generation = kGeneration;
  s.connection_healthy = true;
  auto& ledger = s.maker_ledger.edit();
  // The fingerprint covers the policy passed in. A test that wants a healthy view must give
  // utilization an equal policy, because even one changed limit yields policy_mismatch.
  ledger.policy_hash = util::sha256::hex(util::json::to_text(p));
  ledger.hour_history_generation = ledger.replay_generation = ledger.positions_generation = kGeneration;
  s.maker_risk.enabled = true;
  s.maker_risk.available = true;
  // This is the oldest evaluation still accepted. The first test expects kNow - 2000 here, which
  // pins kFreshMs to 2000, and one millisecond older is stale.
  s.maker_risk.as_of_ms = kNow - mcp::maker_risk::kFreshMs;
  // The total is set directly and is not the sum of the two assets below. Its size exceeds the
  // policy's 1000, which exercises the floor on the headroom.
  s.maker_risk.total_vega01_usd = -1200;
  // Headroom uses the absolute value: 1000 − |−250| leaves 750 of delta, and 500 − 100 leaves 400
  // of vega.
  s.maker_risk.assets["BTCUSDT"] = asset_view(-250, 100);
  // Delta 900 is over the limit of 800, so its headroom floors at 0 instead of showing −100.
  s.maker_risk.assets["ETHUSDT"] = asset_view(900, -0.0);
  return s;
}

const std::vector<std::string> kVisible = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};

TEST(RiskViews, AHealthyViewShowsTotalsAndEachVisibleAsset) {
  const auto view = mcp::maker_risk::utilization(healthy(policy()), policy(), kVisible, true);
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["reason"], nullptr);
  EXPECT_EQ(view["as_of_ms"], kNow - 2000);
  EXPECT_EQ(view["total_net_vega01_usd"], -1200.0);
  EXPECT_EQ(view["total_vega01_headroom_usd"], 0.0);  // 1000 − |−1200| floored
  EXPECT_EQ(view["total_visibility"], "eligible_assets_only");
  EXPECT_EQ(view["total_reason"], nullptr);
  ASSERT_EQ(view["assets"].size(), 2u);  // SOLUSDT has no limits
  const auto& btc = view["assets"]["BTCUSDT"];
  // Comparing text also pins the number types, such as 8 against 750.0. The keys are in
  // alphabetical order because nlohmann::json sorts them by default.
  EXPECT_EQ(btc.dump(),
            R"({"allowed_size":8,"available":true,"baseline_size":10,"delta_headroom_usd":750.0,"delta_usd":-250.0,"filled_per_hour":[1,2,3,4,5,6],"greek_basis":"mixed","paused":false,"reason":null,"remaining_per_hour":[9,8,7,6,5,4],"risk_vol":[0.5,0.5,0.5,0.5,0.5,0.5],"risk_vol_sources":["rv1h","rv1h","rv1h","rv1h","rv1h","floor"],"vega01_headroom_usd":400.0,"vega01_usd":100.0,"withdrawal_pending":false})");
  // The check is on text because -0.0 == 0.0 holds for doubles, so a plain comparison would miss
  // the sign.
  EXPECT_EQ(view["assets"]["ETHUSDT"]["vega01_usd"].dump(), "0.0");  // no negative zero
  EXPECT_EQ(view["assets"]["ETHUSDT"]["delta_headroom_usd"], 0.0);
}

// Some cases break more than one condition, which is what tests the order. A delta limit of -1
// also changes the fingerprint, yet policy_unavailable must win over policy_mismatch.
TEST(RiskViews, TheOverallReasonIsTheFirstThatApplies) {
  struct Case {
    std::string name;
    std::function<void(exchange::ExchangeSnapshot&, Policy&)> change;
    std::string reason;
  };
  // The two shifted times sit just outside the accepted window: an age of 2000 ms passes in the
  // fixture, while 2001 ms and −1 ms are both stale.
  const std::vector<Case> cases = {
      {"monitoring off", [](auto&, Policy& p) { p.enabled = false; }, "monitoring_off"},
      {"an invalid policy", [](auto&, Policy& p) { p.assets["BTCUSDT"].delta_usd = -1; }, "policy_unavailable"},
      {"an unhealthy connection", [](exchange::ExchangeSnapshot& s, auto&) { s.connection_healthy = false; },
       "connection_unhealthy"},
      {"a changed limit", [](auto&, Policy& p) { p.assets["BTCUSDT"].delta_usd = 999; }, "policy_mismatch"},
      {"no ledger fingerprint", [](exchange::ExchangeSnapshot& s, auto&) { s.maker_ledger.edit().policy_hash.reset(); },
       "policy_mismatch"},
      {"an overflowed ledger", [](exchange::ExchangeSnapshot& s, auto&) { s.maker_ledger.edit().overflow = true; },
       "coverage_unavailable"},
      {"a failed checkpoint",
       [](exchange::ExchangeSnapshot& s, auto&) { s.maker_ledger.edit().checkpoint_failed = true; },
       "coverage_unavailable"},
      {"replay checked on another connection",
       [](exchange::ExchangeSnapshot& s, auto&) { s.maker_ledger.edit().replay_generation = kGeneration - 1; },
       "coverage_unavailable"},
      {"positions unchecked", [](exchange::ExchangeSnapshot& s, auto&) { s.positions_generation.reset(); },
       "coverage_unavailable"},
      {"no evaluation", [](exchange::ExchangeSnapshot& s, auto&) { s.maker_risk.available = false; },
       "snapshot_unavailable"},
      {"evaluated 2001 ms before", [](exchange::ExchangeSnapshot& s, auto&) { s.maker_risk.as_of_ms = kNow - 2001; },
       "snapshot_stale"},
      {"evaluated 1 ms after", [](exchange::ExchangeSnapshot& s, auto&) { s.maker_risk.as_of_ms = kNow + 1; },
       "snapshot_stale"},
      {"no server time", [](exchange::ExchangeSnapshot& s, auto&) { s.server_clock.reset(); }, "snapshot_stale"},
  };
  for (const auto& c : cases) {
    Policy p = policy();
    auto s = healthy(p);
    // The change must come after healthy has taken the fingerprint. Made earlier, a changed limit
    // would be hashed too and no mismatch would appear.
    c.change(s, p);
    const auto view = mcp::maker_risk::utilization(s, p, kVisible, true);
    EXPECT_EQ(view["available"], false) << c.name;
    EXPECT_EQ(view["reason"], c.reason) << c.name;
    EXPECT_EQ(view["total_reason"], c.reason) << c.name;
    EXPECT_EQ(view["total_net_vega01_usd"], nullptr) << c.name;
    EXPECT_EQ(view["assets"]["BTCUSDT"]["reason"], c.reason) << c.name;
    EXPECT_EQ(view["assets"]["BTCUSDT"]["delta_usd"], nullptr) << c.name;
    // Null, not false: without a usable evaluation the view must not claim that the asset is
    // running.
    EXPECT_EQ(view["assets"]["BTCUSDT"]["paused"], nullptr) << c.name;
  }
  // A workflow state error makes an enabled policy unavailable.
  EXPECT_EQ(mcp::maker_risk::utilization(healthy(policy()), policy(), kVisible, false)["reason"],
            "policy_unavailable");
}

TEST(RiskViews, AssetsOutsideTheVisibleListWithholdTheTotals) {
  const Policy p = policy();
  const auto view = mcp::maker_risk::utilization(healthy(p), p, {"BTCUSDT"}, true);
  // Withholding the totals does not make the view unavailable, and the configured total limit is
  // still shown below.
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["total_visibility"], "outside_allowed_scope");
  EXPECT_EQ(view["total_reason"], "outside_allowed_scope");
  EXPECT_EQ(view["total_net_vega01_usd"], nullptr);
  EXPECT_EQ(view["total_vega01_headroom_usd"], nullptr);
  EXPECT_EQ(view["total_net_vega01_limit_usd"], 1000.0);
  EXPECT_FALSE(view["assets"].contains("ETHUSDT"));
  EXPECT_FALSE(mcp::maker_risk::policy(p, {"BTCUSDT"}, true)["assets"].contains("ETHUSDT"));
  // An open fill of an asset the run cannot see withholds them too.
  Policy btc_only = p;
  // ETHUSDT leaves the policy before the fingerprint is taken, and its evaluation is erased
  // separately because healthy adds it regardless of the policy.
  btc_only.assets.erase("ETHUSDT");
  auto s = healthy(btc_only);
  s.maker_risk.assets.erase("ETHUSDT");
  // This establishes that the totals are visible first, so the open fill added next is the only
  // cause of their being withheld.
  EXPECT_EQ(mcp::maker_risk::utilization(s, btc_only, {"BTCUSDT"}, true)["total_visibility"],
            "eligible_assets_only");
  // Only an identifier is added, with no record naming its asset, and that alone is enough to
  // withhold the totals.
  s.maker_ledger.edit().open.insert("fill-without-record");
  EXPECT_EQ(mcp::maker_risk::utilization(s, btc_only, {"BTCUSDT"}, true)["total_reason"],
            "outside_allowed_scope");
}

TEST(RiskViews, APausedAssetAllowsNothingAndALimitedOneSaysSo) {
  const Policy p = policy();
  auto s = healthy(p);
  // The evaluation still carries an effective size of 8, so the expected 0 shows that the pause
  // overrides it.
  s.maker_risk.assets["BTCUSDT"].paused = true;
  s.maker_risk.assets["ETHUSDT"].reason = "delta cap";
  // With no baseline the allowed size becomes null, even though the effective size is still 8.
  s.maker_risk.assets["ETHUSDT"].baseline_size.reset();
  const auto view = mcp::maker_risk::utilization(s, p, kVisible, true);
  EXPECT_EQ(view["assets"]["BTCUSDT"]["reason"], "asset_paused");
  EXPECT_EQ(view["assets"]["BTCUSDT"]["allowed_size"], 0);
  EXPECT_EQ(view["assets"]["ETHUSDT"]["reason"], "asset_limited");
  EXPECT_EQ(view["assets"]["ETHUSDT"]["allowed_size"], nullptr);
  // The limiting reason set above is still in place, so this also shows that a missing curve takes
  // precedence over asset_limited.
  s.maker_risk.assets["ETHUSDT"].curve.reset();
  EXPECT_EQ(mcp::maker_risk::utilization(s, p, kVisible, true)["assets"]["ETHUSDT"]["reason"], "asset_unavailable");
}

TEST(RiskViews, ThePolicyViewShowsAValidPolicyEvenWhenOff) {
  Policy p = policy();
  p.enabled = false;
  const auto view = mcp::maker_risk::policy(p, kVisible, true);
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["reason"], nullptr);
  EXPECT_EQ(view["assets"]["BTCUSDT"], util::json::to_value(p.assets["BTCUSDT"]));
  EXPECT_EQ(view["horizons"], json({"1m", "5m", "15m", "1h", "4h", "1d"}));
  EXPECT_EQ(mcp::maker_risk::policy(p, kVisible, false)["reason"], "policy_unavailable");
  // The fingerprint is taken from the switched-off policy itself, so it matches and monitoring
  // being off is the only reason left to report.
  const auto off = mcp::maker_risk::utilization(healthy(p), p, kVisible, true);
  EXPECT_EQ(off["reason"], "monitoring_off");
  EXPECT_EQ(off["assets"]["BTCUSDT"]["reason"], "monitoring_off");
}

}  // namespace
