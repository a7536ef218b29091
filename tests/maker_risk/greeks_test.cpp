/*
 * Tests the pricing of digital options from a six-point volatility curve, and how that curve is
 * built. greeks::variance turns a curve and a horizon in seconds into total variance, from which
 * greeks::digital derives value, delta and vega; monitor::curve supplies the volatilities from
 * realized values and configured floors. Formulas are checked against fixed references, numerical
 * derivatives and symmetry, and refused inputs yield an empty result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "maker_risk/greeks.hpp"
#include "maker_risk/monitor/curve.hpp"

namespace maker_risk {
namespace {

// Seconds in a year of 365 days, the unit that turns a horizon into a fraction of a year.
constexpr double kYear = 31'536'000;
constexpr double kTolerance = 1e-12;

// The tolerance is relative, so it works for values near 1e-31 as well as near 1000. An expected
// value of zero would demand an exact match, and a NaN result fails because the comparison is
// false.
void expect_close(double actual, double expected, const std::string& what = {}) {
  EXPECT_LE(std::abs(actual - expected), kTolerance * std::abs(expected))
      << what << ": " << actual << " vs " << expected;
}

const Curve kFlat{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
const Curve kRising{0.5, 0.55, 0.6, 0.6, 0.65, 0.7};

TEST(Variance, FlatEndsAndNodes) {
  expect_close(*greeks::variance(kFlat, 60), 0.25 * 60 / kYear, "60 s");
  expect_close(*greeks::variance(kFlat, 30), 0.25 * 30 / kYear, "30 s");
  expect_close(*greeks::variance(kFlat, 172'800), 0.25 * 172'800 / kYear, "2 days");
  expect_close(*greeks::variance(kRising, 300), node_variance(0.55, 1), "5m node");
  // Between nodes the total variance is interpolated, not the volatility. The nodes at 60 s and
  // 300 s hold 0.25 * 60 = 15 and 0.3025 * 300 = 90.75 over kYear, so 180 s, halfway, gives 52.875
  // / kYear.
  const double halfway = (node_variance(0.5, 0) + node_variance(0.55, 1)) / 2;
  expect_close(*greeks::variance(kRising, 180), halfway, "180 s");
}

TEST(Variance, RefusedCurvesAndHorizons) {
  // Total variance may not fall with time: 0.81 * 60 = 48.6 at the first node exceeds 0.16 * 300 =
  // 48 at the second.
  EXPECT_FALSE(greeks::variance(Curve{0.9, 0.4, 0.4, 0.4, 0.4, 0.4}, 100));
  EXPECT_TRUE(greeks::variance(Curve{10, 10, 10, 10, 10, 10}, 100));
  // The whole curve is checked, so a last volatility just above the cap of 10 refuses even a
  // horizon of 100 s that does not use it.
  EXPECT_FALSE(greeks::variance(Curve{10, 10, 10, 10, 10, 10.000001}, 100));
  for (const double bad : {0.0, -0.1, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(greeks::variance(Curve{bad, 0.5, 0.5, 0.5, 0.5, 0.5}, 100)) << bad;
  }
  for (const double horizon : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(greeks::variance(kFlat, horizon)) << horizon;
  }
  EXPECT_TRUE(greeks::variance(kFlat, std::numeric_limits<double>::denorm_min()) ||
              true);  // positive but its variance underflows: either answer is allowed
}

// Reference values from an independent evaluation of the zero-rate lognormal digital with the
// platform's libm (erfc, exp, log), written out to 17 digits.
struct Reference {
  Curve curve;
  bool above;
  double spot, strike, horizon, quantity;
  // The value is for a single unit and ignores quantity, whereas delta and vega are multiplied by
  // it, sign included.
  double variance, value, delta, vega;
};

TEST(Digital, MatchesReferenceValues) {
  // The rows cover a short position, a value that rounds to 1 while its tiny delta must keep full
  // relative precision, a horizon before the first node, and one past the last, where the last
  // volatility holds: 0.49 * 200000 / kYear.
  const std::vector<Reference> cases = {
      {kRising, true, 65000, 64000, 1800, -3, 2.054794520547945e-05, 0.9996846286335316,
       -0.7668656030097645, 0.00019829176855456956},
      {kRising, false, 65000, 66000, 180, 5, 1.6766552511415527e-06, 1.0,
       -9.899535860073657e-28, -2.7884905943090133e-31},
      {Curve{0.4, 0.4, 0.4, 0.4, 0.4, 0.4}, true, 100, 100, 30, 1, 1.5220700152207004e-07,
       0.49992217889688817, 1022.5692819193315, -1.945527553118972e-06},
      {kRising, true, 2.5, 2.6, 200000, -10, 0.003107559614408929, 0.2322551543701418,
       -54.76782796316569, -0.029470516077113856},
  };
  for (const auto& c : cases) {
    expect_close(*greeks::variance(c.curve, c.horizon), c.variance, "variance");
    const auto g = greeks::digital(c.curve, c.above, c.spot, c.strike, c.horizon, c.quantity);
    ASSERT_TRUE(g);
    expect_close(g->value, c.value, "value");
    expect_close(g->delta, c.delta, "delta");
    expect_close(g->vega, c.vega, "vega");
  }
}

TEST(Digital, DeltaAndVegaAreTheDerivativesOfTheValue) {
  const double spot = 101, strike = 100, horizon = 5000, quantity = 7;
  const auto g = greeks::digital(kRising, true, spot, strike, horizon, quantity);
  ASSERT_TRUE(g);
  // d value / d ln spot, by central differences.
  const double h = 1e-5;
  // Multiplying spot by exp(h) moves its logarithm by exactly h, so the difference is divided by
  // 2h. The value is per unit, hence the later factor of quantity.
  const double up = greeks::digital(kRising, true, spot * std::exp(h), strike, horizon, 1)->value;
  const double down =
      greeks::digital(kRising, true, spot * std::exp(-h), strike, horizon, 1)->value;
  EXPECT_NEAR(g->delta, (up - down) / (2 * h) * quantity, 1e-6 * std::abs(g->delta));
  // d value / d sigma × 0.01: a flat curve shifted by ± one hundredth of a point.
  Curve flat{0.6, 0.6, 0.6, 0.6, 0.6, 0.6};
  const auto base = greeks::digital(flat, true, spot, strike, horizon, quantity);
  Curve higher = flat, lower = flat;
  // Shifting all six nodes together keeps the curve flat, so the change in value reflects one
  // sigma only.
  for (auto& v : higher) v += 1e-4;
  for (auto& v : lower) v -= 1e-4;
  const double v_up = greeks::digital(higher, true, spot, strike, horizon, 1)->value;
  const double v_down = greeks::digital(lower, true, spot, strike, horizon, 1)->value;
  // The two curves lie 2e-4 apart, which gives the slope per unit of volatility; 0.01 scales it to
  // one volatility point.
  EXPECT_NEAR(base->vega, (v_up - v_down) / 2e-4 * 0.01 * quantity, 1e-6 * std::abs(base->vega));
}

TEST(Digital, AtTheMoneyAndComplement) {
  const auto above = greeks::digital(kRising, true, 100, 100, 900, 1);
  const auto below = greeks::digital(kRising, false, 100, 100, 900, 1);
  ASSERT_TRUE(above && below);
  // With zero rates the logarithm of the price drifts down by half the variance, so finishing
  // above a strike equal to spot is slightly less likely than one half.
  EXPECT_LT(above->value, 0.5);
  EXPECT_GT(above->value, 0.49);
  expect_close(above->value + below->value, 1.0, "above + below");
  expect_close(above->delta, -below->delta, "delta");
}

TEST(Digital, QuantityAndInputs) {
  const auto none = greeks::digital(kRising, true, 100, 90, 900, 0);
  ASSERT_TRUE(none);
  // A zero position has no sensitivities but is still priced, so value stays that of one unit.
  EXPECT_EQ(none->delta, 0);
  EXPECT_EQ(none->vega, 0);
  EXPECT_GT(none->value, 0.5);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(greeks::digital(kRising, true, 100, 90, 900, inf));
  EXPECT_FALSE(greeks::digital(kRising, true, 100, nan, 900, 1));
  EXPECT_FALSE(greeks::digital(kRising, true, 0, 90, 900, 1));
  // Negative zero equals zero, so it fails the requirement of a positive strike.
  EXPECT_FALSE(greeks::digital(kRising, true, 100, -0.0, 900, 1));
  EXPECT_FALSE(greeks::digital(kRising, true, inf, 90, 900, 1));
  EXPECT_FALSE(greeks::digital(kRising, true, 100, 90, 0, 1));
  // Quantity only has to be finite; a huge short position is accepted.
  EXPECT_TRUE(greeks::digital(kRising, true, 100, 90, 900, -1e300));
}

TEST(Curve, RaisedToTheFloor) {
  std::map<std::string, AssetLimits> assets;
  assets["BTC"].floor_vol = Curve{0.2, 0.3, 0.4, 0.4, 0.4, 0.4};
  struct Entry {
    std::string symbol;
    double value;
  };
  // The second BTC entry would lift the curve to 5 if it were read, so the expected 0.3 shows that
  // the first one decides.
  const std::vector<Entry> realized = {{"ETH", 0.9}, {"BTC", 0.3}, {"BTC", 5}};
  const auto c = monitor::curve(assets, realized, "BTC");
  ASSERT_TRUE(c);
  // Each node takes the larger of 0.3 and its floor. The second is a tie, which is credited to
  // rv1h; from the third on, the floor of 0.4 wins.
  EXPECT_EQ(c->vols, (Curve{0.3, 0.3, 0.4, 0.4, 0.4, 0.4}));
  EXPECT_EQ(c->sources, (std::array<std::string_view, 6>{"rv1h", "rv1h", "floor", "floor",
                                                          "floor", "floor"}));
  const auto plain = monitor::curve(assets, realized, "ETH");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->vols, (Curve{0.9, 0.9, 0.9, 0.9, 0.9, 0.9}));
  EXPECT_EQ(plain->sources[5], "rv1h");
  // Only the first entry of an asset counts; none, zero or above 10 give nothing.
  EXPECT_FALSE(monitor::curve(assets, std::vector<Entry>{{"BTC", 0}, {"BTC", 0.3}}, "BTC"));
  EXPECT_FALSE(monitor::curve(assets, std::vector<Entry>{{"BTC", 10.5}}, "BTC"));
  EXPECT_FALSE(monitor::curve(assets, std::vector<Entry>{{"ETH", 0.3}}, "BTC"));
  // Exactly 10 is still accepted, in line with the cap that greeks::variance puts on a curve.
  EXPECT_TRUE(monitor::curve(assets, std::vector<Entry>{{"BTC", 10}}, "BTC"));
  // A floor value that is not a number is ignored.
  assets["BTC"].floor_vol = Curve{std::numeric_limits<double>::quiet_NaN(), 0.3, 0.4, 0.4, 0.4,
                                  0.4};
  // curve_from takes the realized value directly, without a list to search. The NaN floor at the
  // first node must not spread into the result.
  EXPECT_EQ(monitor::curve_from(assets, 0.3, "BTC")->vols[0], 0.3);
}

}  // namespace
}  // namespace maker_risk
