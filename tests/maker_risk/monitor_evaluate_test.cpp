/*
 * Tests the evaluation that turns a policy, an exchange snapshot and a ledger into a risk view
 * with an allowance per asset. The helpers build inputs that pass the checks, and the tests then
 * alter them to see which reason comes out. A disabled policy, unknown time, unchecked data or
 * inventory that cannot be priced decides the whole view; other problems mark a single asset.
 * Snapshot, feed, price and ledger carry a connection generation that has to match. The last test
 * runs the price check by itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "exchange/exchange_snapshot.hpp"
#include "fixtures.hpp"
#include "maker_risk/activity/evaluate.hpp"
#include "maker_risk/greeks.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "maker_risk/monitor/evaluate.hpp"
#include "maker_risk/monitor/mark.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"

namespace maker_risk::monitor {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// The snapshot's clock pairs this instant with kEvaluateNow and run evaluates at the same instant,
// so no time passes and the server's now is exactly kEvaluateNow.
const Instant kT0 = Instant{} + std::chrono::hours(1'000);
constexpr std::int64_t kEvaluateNow = fixtures::kMidnight + 12 * 3'600'000;
constexpr std::uint64_t kGeneration = 7;

// The smallest size, 40, becomes the allowance when nothing else binds; the hourly budget of 100
// per bucket leaves room above it.
AssetLimits limits() {
  AssetLimits a;
  a.delta_usd = 1'000;
  a.vega01_usd = 1'000;
  a.max_sizes = {50, 40, 90, 90, 90, 90};
  a.filled_per_hour = {100, 100, 100, 100, 100, 100};
  return a;
}

Policy policy() {
  Policy p;
  p.enabled = true;
  p.total_vega01_usd = 1'000'000;
  p.assets["BTC"] = limits();
  return p;
}

// A healthy connection with a live, fresh BTC price from its offered source and a realised
// volatility of 0.5.
exchange::ExchangeSnapshot snapshot() {
  exchange::ExchangeSnapshot s;
  s.server_clock = exchange::ServerClock{kEvaluateNow, kT0};
  s.catalog_generation = kGeneration;
  s.positions_generation = kGeneration;
  s.connection_healthy = true;
  s.feed_status.push_back({"BTC", exchange::FeedLiveness::live, "", kGeneration});
  s.source_prices["BTC"] = {"binance-spot", "65000", kGeneration, kEvaluateNow - 1'000};
  lane_b::take::TakeAsset offered;
  offered.context = {"BTC", "binance-spot", "spot_1m_candle_close_ending_at_T"};
  s.take_assets.set({offered});
  // The policy sets no volatility floor, so this one figure gives a flat curve of 0.5 at all six
  // nodes.
  s.realized_vol.push_back({"BTC", 0.5});
  return s;
}

// The hour history, replay and positions all carry the snapshot's generation. The day history is
// left unset, and the activity test relies on that for its second run.
ledger::Ledger ledger() {
  ledger::Ledger l;
  l.hour_history_generation = kGeneration;
  l.replay_generation = kGeneration;
  l.positions_generation = kGeneration;
  return l;
}

// One open maker fill of BTC filled ten minutes ago that expires `expiry_in` ms from now.
ledger::Ledger with_open_fill(std::int64_t expiry_in, std::string id = "f1") {
  ledger::Ledger l = ledger();
  ledger::FillRecord f = fixtures::fill(id, kEvaluateNow - 600'000);
  f.strike = "65000";
  // Set before recording, because record judges the span from fill to expiry. That span is
  // expiry_in plus the 600'000 ms already passed and decides the bucket: 0 gives bucket 2, and
  // 3'600'000 gives bucket 4.
  f.expiry_ms = kEvaluateNow + expiry_in;
  l.record(f, kEvaluateNow - 600'000, true);
  return l;
}

View run(const Policy& p, const exchange::ExchangeSnapshot& s, const ledger::Ledger& l) {
  return evaluate_with_profile(p, s, l, p.quote_profile, kT0);
}

// The disabled check comes ahead of the time check, so a missing server clock does not turn this
// view into a time error.
TEST(MonitorEvaluate, DisabledPolicyIsAvailableWithoutAssetsEvenWithoutTime) {
  Policy p = policy();
  p.enabled = false;
  exchange::ExchangeSnapshot s = snapshot();
  s.server_clock.reset();
  EXPECT_EQ(run(p, s, ledger()), View::disabled(std::nullopt));
  EXPECT_EQ(run(p, snapshot(), ledger()), View::disabled(kEvaluateNow));
}

TEST(MonitorEvaluate, UnknownTimeListsEveryAssetWithoutTime) {
  exchange::ExchangeSnapshot s = snapshot();
  s.server_clock.reset();
  const View view = run(policy(), s, ledger());
  EXPECT_EQ(view, unavailable(policy(), std::nullopt, "Exchange time unavailable."));
  EXPECT_FALSE(view.as_of_ms);
  EXPECT_EQ(view.assets.at("BTC").reason, "Exchange time unavailable.");
}

// These failures share one sentence, so the case name is what tells them apart in a failed run.
// Generations 6 and 8 are both refused against 7: a higher number is no better than a lower one.
// The time is still reported, because it was known.
TEST(MonitorEvaluate, UncheckedHistoryOrPositionsStopEvaluation) {
  const std::string sentence = "Positions or fill history have not been checked with the exchange.";
  struct Case {
    const char* name;
    void (*change)(Policy&, exchange::ExchangeSnapshot&, ledger::Ledger&);
  };
  const Case cases[] = {
      {"positions read on the previous connection",
       [](Policy&, exchange::ExchangeSnapshot&, ledger::Ledger& l) { l.positions_generation = 6; }},
      {"no hour history", [](Policy&, exchange::ExchangeSnapshot&,
                             ledger::Ledger& l) { l.hour_history_generation.reset(); }},
      {"replay of another connection",
       [](Policy&, exchange::ExchangeSnapshot&, ledger::Ledger& l) { l.replay_generation = 8; }},
      {"checkpoint failed",
       [](Policy&, exchange::ExchangeSnapshot&, ledger::Ledger& l) { l.checkpoint_failed = true; }},
      {"ledger overflow",
       [](Policy&, exchange::ExchangeSnapshot&, ledger::Ledger& l) { l.overflow = true; }},
      {"snapshot positions unstamped",
       [](Policy&, exchange::ExchangeSnapshot& s, ledger::Ledger&) { s.positions_generation.reset(); }},
      {"invalid policy", [](Policy& p, exchange::ExchangeSnapshot&,
                            ledger::Ledger&) { p.total_vega01_usd.reset(); }},
      {"invalid quote profile",
       [](Policy& p, exchange::ExchangeSnapshot&, ledger::Ledger&) {
         quote_profile::QuoteProfile q;
         q.enabled = true;
         q.assets["ETH"] = {};  // an asset without caps
         p.quote_profile = q;
       }},
  };
  for (const Case& c : cases) {
    Policy p = policy();
    exchange::ExchangeSnapshot s = snapshot();
    ledger::Ledger l = ledger();
    c.change(p, s, l);
    const View view = run(p, s, l);
    EXPECT_FALSE(view.available) << c.name;
    EXPECT_EQ(view.reason, sentence) << c.name;
    EXPECT_EQ(view.as_of_ms, kEvaluateNow) << c.name;
  }
}

// The match uses the numeric display id, 7, and not the ledger key f1. With an empty ledger, the
// strike and expiry behind the position are unknown.
TEST(MonitorEvaluate, ExchangePositionMustBeAnOpenLedgerFill) {
  exchange::ExchangeSnapshot s = snapshot();
  exchange::OpenPosition row;
  row.fill.id = 7;  // the fixture fill's display id
  s.positions.set({row});
  EXPECT_EQ(run(policy(), s, ledger()).reason, "Open-position terms unavailable.");
  // The open fill backs the position; an open fill with no position is fine as well.
  EXPECT_TRUE(run(policy(), s, with_open_fill(3'600'000)).available);
  EXPECT_TRUE(run(policy(), snapshot(), with_open_fill(3'600'000)).available);
}

TEST(MonitorEvaluate, NoInventoryGivesZeroGreeksAndNegativeZeroTotal) {
  const View view = run(policy(), snapshot(), ledger());
  ASSERT_TRUE(view.available);
  ASSERT_TRUE(view.total_vega01_usd);
  EXPECT_EQ(*view.total_vega01_usd, 0.0);
  // 0.0 and -0.0 compare equal, so the sign needs its own check. -0.0 is the start value that
  // leaves any addend unchanged, and with no positions to add it is the result.
  EXPECT_TRUE(std::signbit(*view.total_vega01_usd));
  const AssetView& btc = view.assets.at("BTC");
  EXPECT_EQ(btc.delta_usd, 0.0);
  EXPECT_EQ(btc.vega01_usd, 0.0);
  EXPECT_EQ(btc.greek_basis, "none");
  EXPECT_EQ(btc.taper, 1.0);
  EXPECT_EQ(btc.allowance, 40u);  // the smallest max size, nothing filled
  EXPECT_FALSE(btc.reason);
  EXPECT_EQ(btc.curve, (std::array<double, 6>{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}));
}

// A fill whose expiry equals now has expired and needs no price, so the view stays available and
// just the asset reports the missing price. With 60'000 ms left the fill is live, and the same
// missing price stops the whole view.
TEST(MonitorEvaluate, ExpiredOrSettledFillsCountForNothingEvenWithoutPrice) {
  exchange::ExchangeSnapshot s = snapshot();
  s.source_prices.clear();
  const View expired = run(policy(), s, with_open_fill(0));
  EXPECT_TRUE(expired.available);
  EXPECT_EQ(expired.assets.at("BTC").greek_basis, "none");
  EXPECT_EQ(expired.assets.at("BTC").reason, "Live price unavailable.");
  // Still counted against the hourly budget: 3 contracts of the 15m bucket (a 10-minute span).
  EXPECT_EQ(expired.assets.at("BTC").filled_per_hour[2], 3u);
  EXPECT_EQ(expired.assets.at("BTC").remaining[2], 97u);
  EXPECT_EQ(run(policy(), s, with_open_fill(60'000)).reason, "Live inventory prices unavailable.");
}

// The fill names binance-spot, so an offer of BTC on the perpetual alone cannot price it. Without
// realised volatility or a floor there is no curve for the greeks.
TEST(MonitorEvaluate, InventoryStopsOnSourceCurveOrGreeks) {
  exchange::ExchangeSnapshot other_source = snapshot();
  lane_b::take::TakeAsset perp;
  perp.context = {"BTC", "binance-usdm-perp", "x"};
  other_source.take_assets.set({perp});
  EXPECT_EQ(run(policy(), other_source, with_open_fill(60'000)).reason,
            "Inventory price source unavailable.");

  exchange::ExchangeSnapshot no_vol = snapshot();
  no_vol.realized_vol.clear();
  EXPECT_EQ(run(policy(), no_vol, with_open_fill(60'000)).reason,
            "Exchange volatility unavailable.");
}

// The floor supplies a node where it exceeds the realised 0.5, which here is the first one, at
// 0.6. 180 s lies between the 60 s and 300 s nodes and draws on both, hence mixed. Exactly 300 s
// rests on the second node, and 30 s, below the first node, uses the first one.
TEST(MonitorEvaluate, GreekBasisFollowsTheNodesUsed) {
  Policy p = policy();
  p.assets["BTC"].floor_vol = {{0.6, 0.4, 0.4, 0.4, 0.4, 0.4}};  // 1m floor, 5m from RV 0.5
  EXPECT_EQ(run(p, snapshot(), with_open_fill(180'000)).assets.at("BTC").greek_basis, "mixed");
  EXPECT_EQ(run(p, snapshot(), with_open_fill(300'000)).assets.at("BTC").greek_basis, "rv1h");
  EXPECT_EQ(run(p, snapshot(), with_open_fill(30'000)).assets.at("BTC").greek_basis, "floor");
}

// A maker fill of 3 contracts enters as -3, and its 3'600'000 ms to expiry are passed as 3'600
// seconds. With a single position, the asset's figures must equal that position's exactly.
TEST(MonitorEvaluate, SumsMakerInventoryAsShortPositions) {
  const View view = run(policy(), snapshot(), with_open_fill(3'600'000));
  const Curve flat{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const auto expected = greeks::digital(flat, true, 65'000, 65'000, 3'600, -3);
  ASSERT_TRUE(expected);
  const AssetView& btc = view.assets.at("BTC");
  EXPECT_EQ(btc.delta_usd, expected->delta);
  EXPECT_EQ(btc.vega01_usd, expected->vega);
  EXPECT_EQ(view.total_vega01_usd, -0.0 + expected->vega);
  EXPECT_EQ(btc.greek_basis, "rv1h");
}

// Utilisation is the size of delta over its limit, so the limit is derived from the wanted ratio.
// The expected tapers lie on a line from 1 at 0.5 down to 0 at 1: at 0.75 it is (1 - 0.75) / 0.5 =
// 0.5. Past full use it stays at 0. Here a taper of 0.5 leaves the allowance at 40, and a taper of
// 0 removes it.
TEST(MonitorEvaluate, TaperFallsFromTheStartToFullUtilisation) {
  const Curve flat{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const double delta =
      std::fabs(greeks::digital(flat, true, 65'000, 65'000, 3'600, -3)->delta);
  struct Case {
    double utilisation;
    double taper;
    std::uint64_t allowance;
  };
  for (const Case c : {Case{0.5, 1.0, 40}, Case{0.75, 0.5, 40}, Case{1.0, 0.0, 0},
                       Case{1.5, 0.0, 0}}) {
    Policy p = policy();
    p.assets["BTC"].delta_usd = delta / c.utilisation;
    const AssetView btc = run(p, snapshot(), with_open_fill(3'600'000)).assets.at("BTC");
    EXPECT_NEAR(btc.taper, c.taper, 1e-9) << c.utilisation;
    EXPECT_EQ(btc.allowance, c.allowance) << c.utilisation;
    if (c.allowance == 0) {
      EXPECT_EQ(btc.reason, "Size taper, risk limit or hourly budget reached.");
    }
  }
}

// The allowance is one number for the whole asset, so a single closed bucket brings it to 0 even
// when the other five have room.
TEST(MonitorEvaluate, ZeroMaxSizeOrSpentBudgetLeavesNoAllowance) {
  Policy zero = policy();
  zero.assets["BTC"].max_sizes[3] = 0;
  const AssetView none = run(zero, snapshot(), ledger()).assets.at("BTC");
  EXPECT_EQ(none.allowance, 0u);
  EXPECT_EQ(none.reason, "Size taper, risk limit or hourly budget reached.");

  Policy small = policy();
  // A budget of 2 against 3 contracts already filled; a plain unsigned subtraction would wrap to a
  // huge remainder.
  small.assets["BTC"].filled_per_hour = {100, 100, 2, 100, 100, 100};
  const AssetView spent = run(small, snapshot(), with_open_fill(0)).assets.at("BTC");
  EXPECT_EQ(spent.filled_per_hour[2], 3u);
  EXPECT_EQ(spent.remaining[2], 0u);  // never below zero
  EXPECT_EQ(spent.allowance, 0u);
}

TEST(MonitorEvaluate, CountsFailureReplacesThePriceReason) {
  exchange::ExchangeSnapshot s = snapshot();
  s.source_prices.clear();
  ledger::Ledger l = ledger();
  EXPECT_EQ(run(policy(), s, l).assets.at("BTC").reason, "Live price unavailable.");
  // A recorded fill stamped after the server's now makes the hourly counts unknown.
  ledger::FillRecord f = fixtures::fill("ahead", kEvaluateNow + 1'000);
  // Inserted directly and not added to open, so it upsets the hourly counts without becoming
  // inventory.
  l.fills.emplace(f.id, f);
  ASSERT_FALSE(l.counts("BTC", kEvaluateNow));
  const AssetView btc = run(policy(), s, l).assets.at("BTC");
  EXPECT_EQ(btc.reason, "Hourly fill history incomplete.");
  EXPECT_FALSE(btc.counts_available);
  EXPECT_EQ(btc.allowance, 0u);
}

// The total limit also stops BTC, which has no activity limits of its own. Reaching a limit is a
// known state, so the view stays available. ETH has no price in this snapshot, yet the activity
// reason is the one shown.
TEST(MonitorEvaluate, ReachedTotalActivityStopsEveryAsset) {
  Policy p = policy();
  p.assets["ETH"] = limits();
  activity::ActivityLimits activity;
  activity.total.fill_count_limits[3] = 0;  // zero stops new quoting
  activity.assets["ETH"].fill_count_limits[3] = 50;
  p.activity_limits = activity;
  ledger::Ledger l = ledger();
  l.day_history_generation = kGeneration;
  const View view = run(p, snapshot(), l);
  ASSERT_TRUE(view.total_activity);
  EXPECT_TRUE(view.total_activity->reached);
  EXPECT_TRUE(view.available);
  for (const auto& [symbol, asset] : view.assets) {
    EXPECT_EQ(asset.reason, activity::kReached) << symbol;
    EXPECT_EQ(asset.allowance, 0u) << symbol;
  }
  EXPECT_TRUE(view.assets.at("ETH").activity);
  EXPECT_FALSE(view.assets.at("BTC").activity);

  // Without the day history on this connection the scopes are unavailable: the view says so and
  // is still computed.
  const View incomplete = run(p, snapshot(), ledger());
  EXPECT_FALSE(incomplete.available);
  EXPECT_EQ(incomplete.reason, "Maker activity history is incomplete; recheck data.");
  EXPECT_EQ(incomplete.assets.at("BTC").reason, activity::kIncomplete);
}

// The starting price is 1'000 ms old and passes. The age limits include both ends: 5'000 ms old
// and 1'000 ms ahead pass, and 1 ms further either way fails.
TEST(MonitorMark, EveryCheckMustPass) {
  struct Case {
    const char* name;
    void (*change)(exchange::ExchangeSnapshot&);
    bool priced;
  };
  const Case cases[] = {
      {"all checks pass", [](exchange::ExchangeSnapshot&) {}, true},
      {"health unknown", [](exchange::ExchangeSnapshot& s) { s.connection_healthy.reset(); }, false},
      {"unhealthy", [](exchange::ExchangeSnapshot& s) { s.connection_healthy = false; }, false},
      {"feed paused",
       [](exchange::ExchangeSnapshot& s) { s.feed_status[0].status = exchange::FeedLiveness::paused; },
       false},
      {"feed of an earlier connection",
       [](exchange::ExchangeSnapshot& s) { s.feed_status[0].generation = 6; }, false},
      {"other source",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].source = "binance-usdm-perp"; },
       false},
      {"price of an earlier connection",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].generation = 6; }, false},
      {"exactly 5000 ms old",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].observed_at = kEvaluateNow - 5'000; },
       true},
      {"5001 ms old",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].observed_at = kEvaluateNow - 5'001; },
       false},
      {"1000 ms ahead",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].observed_at = kEvaluateNow + 1'000; },
       true},
      {"1001 ms ahead",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].observed_at = kEvaluateNow + 1'001; },
       false},
      {"price zero", [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].price = "0"; }, false},
      {"price negative",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].price = "-1"; }, false},
      {"price text", [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].price = "abc"; },
       false},
      {"price infinite",
       [](exchange::ExchangeSnapshot& s) { s.source_prices["BTC"].price = "inf"; }, false},
      {"first offered entry decides",
       [](exchange::ExchangeSnapshot& s) {
         // Puts another BTC entry in front of the one whose source matches the price. The price is
         // refused although the later entry would fit.
         lane_b::take::TakeAsset perp;
         perp.context = {"BTC", "binance-usdm-perp", "x"};
         auto offered = *s.take_assets;
         offered.insert(offered.begin(), perp);
         s.take_assets.set(offered);
       },
       false},
  };
  for (const Case& c : cases) {
    exchange::ExchangeSnapshot s = snapshot();
    c.change(s);
    const auto price = mark(s, "BTC", kEvaluateNow);
    EXPECT_EQ(price.has_value(), c.priced) << c.name;
    if (price) {
      EXPECT_EQ(*price, 65'000.0) << c.name;
    }
  }
}

}  // namespace
}  // namespace maker_risk::monitor
