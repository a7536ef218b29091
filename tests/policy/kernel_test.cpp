/*
 * Checks lognormal option values, the spreads built from them and the interpolation of variance
 * over time. The pricing functions take a price, a strike and a total variance; variance_of builds
 * that variance from a volatility and a horizon. Results are held against Exact, a separate
 * high-precision model, and against identities that must hold between the functions themselves.
 * Refusals are compared with the error constants below. The tests share only constants, so their
 * order does not matter.
 */
#include "agent/rfq/policy/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "policy/error_of.hpp"
#include "policy/exact_model.hpp"

namespace agent::rfq::policy::kernel {
namespace {

const Error kInvalid{"numerical", "Invalid positive lognormal input"};
const Error kCollapse{"numerical", "Distinct strikes collapse at model precision"};
const Error kOutside{"coverage", "Time lies outside the reviewed volatility surface"};
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test::Exact;

// Total variance is time in years times volatility squared, with a year of 31,536,000 seconds. For
// 0.4 over 900,000 ms that is 900 / 31,536,000 × 0.16, about 4.57e-6.
double variance_of(double sigma, double horizon_ms) {
  return (horizon_ms / 1000.0 / 31536000.0) * (sigma * sigma);
}

TEST(KernelTest, AgreesWithAnIndependentHighPrecisionReading) {
  const double minute = 60000.0;
  const struct {
    double s;
    double sigma;
    double horizon_ms;
  } markets[] = {
      {104250.5, 0.4, 15 * minute},        {104250.5, 0.4, 1440 * minute},
      {104250.5, 0.55, 43200 * minute},    {3912.37, 0.7, 240 * minute},
      {187.2345, 1.1, 10080 * minute},     {2.4561, 0.9, 60 * minute},
      {104250.5, 10.0, 43200 * minute},    {0.000123, 0.05, 15 * minute},
  };
  const double moneyness[] = {0.5, 0.8, 0.95, 0.999, 1.0, 1.001, 1.05, 1.25, 2.0};
  for (const auto& m : markets) {
    const double v = variance_of(m.sigma, m.horizon_ms);
    for (double ratio : moneyness) {
      const double k = m.s * ratio;
      Exact exact(m.s, k, v);
      // A double's rounding error grows with the amounts, so the tolerance for call and put
      // follows the larger of price and strike: at 104250.5 and ratio 2 it is about 2.1e-7.
      // Probabilities stay within 0 and 1 and use a fixed bound.
      const double scale = std::max(m.s, k);
      const std::string where = "S=" + std::to_string(m.s) + " K=" + std::to_string(k) +
                                " v=" + std::to_string(v);
      EXPECT_NEAR(*call(m.s, k, v), exact.call(), 1e-12 * scale) << where;
      EXPECT_NEAR(*put(m.s, k, v), exact.put(), 1e-12 * scale) << where;
      EXPECT_NEAR(*above(m.s, k, v), exact.above(), 1e-13) << where;
      EXPECT_NEAR(*below(m.s, k, v), exact.below(), 1e-13) << where;
    }
  }
}

TEST(KernelTest, ParityAndComplement) {
  EXPECT_NEAR(*call(100, 100, 0.04), *put(100, 100, 0.04), 1e-13);
  for (double k : {50.0, 90.0, 100.0, 123.456, 400.0}) {
    for (double v : {1e-6, 0.0004, 0.04, 1.0}) {
      // No interest rate enters the model, so call less put is exactly price less strike: 10 at
      // strike 90, −300 at strike 400.
      EXPECT_NEAR(*call(100, k, v) - *put(100, k, v), 100 - k, 1e-11) << k << " " << v;
      EXPECT_NEAR(*above(100, k, v) + *below(100, k, v), 1.0, 1e-15) << k << " " << v;
    }
  }
  // At the money the chance to finish at or above the price is N(−√v/2): just below a half.
  const double at_money = *above(100, 100, 0.04);
  EXPECT_LT(at_money, 0.5);
  // N(−x) equals erfc(x/√2)/2, and here x is √0.04/2 = 0.1, giving about 0.460.
  EXPECT_NEAR(at_money, 0.5 * std::erfc(0.1 / std::sqrt(2.0)), 1e-15);
}

TEST(KernelTest, RefusesInputsOutsideTheModel) {
  const struct {
    double s, k, v;
  } refused[] = {{100, 100, 0},   {0, 100, 0.04},    {100, -1, 0.04},  {kNan, 100, 0.04},
                 {100, kInf, 0.04}, {100, 100, -0.01}, {-kInf, 100, 1}, {100, 100, kNan}};
  // Every row spoils one input only. Zero variance is refused too, not valued as an immediate
  // payoff.
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(put(c.s, c.k, c.v)), kInvalid);
    EXPECT_EQ(error_of(call(c.s, c.k, c.v)), kInvalid);
    EXPECT_EQ(error_of(above(c.s, c.k, c.v)), kInvalid);
    EXPECT_EQ(error_of(below(c.s, c.k, c.v)), kInvalid);
  }
}

TEST(KernelTest, SpreadsAreUnitRamps) {
  for (Spread kind : {Spread::call, Spread::put}) {
    // The strikes must be finite, positive and rising. They are judged before any valuation, so a
    // zero or NaN strike gives the collapse error and not the invalid-input one.
    EXPECT_EQ(error_of(spread(kind, 100, 90, 90, 0.04)), kCollapse);
    EXPECT_EQ(error_of(spread(kind, 100, 95, 90, 0.04)), kCollapse);
    EXPECT_EQ(error_of(spread(kind, 100, 0, 90, 0.04)), kCollapse);
    EXPECT_EQ(error_of(spread(kind, 100, kNan, 90, 0.04)), kCollapse);
    EXPECT_EQ(error_of(spread(kind, 100, 90, kInf, 0.04)), kCollapse);
    // An error of the inner valuation comes back unchanged.
    EXPECT_EQ(error_of(spread(kind, 0, 90, 110, 0.04)), kInvalid);
  }
  EXPECT_NEAR(*spread(Spread::call, 100, 10, 20, 0.01), 1.0, 1e-9);
  EXPECT_NEAR(*spread(Spread::call, 100, 500, 600, 0.01), 0.0, 1e-9);
  EXPECT_NEAR(*spread(Spread::put, 100, 10, 20, 0.01), 0.0, 1e-9);
  EXPECT_NEAR(*spread(Spread::put, 100, 500, 600, 0.01), 1.0, 1e-9);
  // A rising and a falling ramp over the same strikes add up to one.
  const double up = *spread(Spread::call, 100, 95, 105, 0.04);
  const double down = *spread(Spread::put, 100, 95, 105, 0.04);
  EXPECT_NEAR(up + down, 1.0, 1e-12);
  Exact low(100, 95, 0.04);
  Exact high(100, 105, 0.04);
  // Dividing by the strike width of 10 scales the payoff to run from 0 to 1.
  EXPECT_NEAR(up, (low.call() - high.call()) / 10, 1e-13);
}

TEST(KernelTest, VarianceIsLinearInTimeBetweenGridPoints) {
  const double w1 = variance_of(0.4, 900000);
  const double w2 = variance_of(0.5, 2592000000.0);
  const Grid grid{{900000, w1}, {2592000000ULL, w2}};
  // A time on a grid point gives back the stored value exactly; one millisecond beyond either end
  // is refused, as nothing is extrapolated.
  EXPECT_EQ(*variance(grid, 900000), w1);
  EXPECT_EQ(*variance(grid, 2592000000ULL), w2);
  EXPECT_EQ(error_of(variance(grid, 899999)), kOutside);
  EXPECT_EQ(error_of(variance(grid, 2592000001ULL)), kOutside);
  EXPECT_NEAR(*variance(grid, (900000 + 2592000000ULL) / 2), (w1 + w2) / 2, 1e-15);
  EXPECT_EQ(error_of(variance({}, 900000)), kOutside);

  const Grid one{{3600000, 0.001}};
  EXPECT_EQ(*variance(one, 3600000), 0.001);
  EXPECT_EQ(error_of(variance(one, 3599999)), kOutside);
  EXPECT_EQ(error_of(variance(one, 3600001)), kOutside);

  // Three points: the interval that holds t is used, and its formula is followed to the letter.
  const Grid three{{900000, 0.0001}, {86400000, 0.002}, {604800000, 0.02}};
  const double tau = [](double ms) { return ms / 1000.0 / 31536000.0; }(172800000.0);
  const double tau_i = 86400000.0 / 1000.0 / 31536000.0;
  const double tau_j = 604800000.0 / 1000.0 / 31536000.0;
  // Two days lie one sixth of the way from day one to day seven, so the result is about 0.002 +
  // 0.018/6 = 0.005. The comparison is exact, so changing the order of the operations could fail
  // it through rounding alone.
  EXPECT_EQ(*variance(three, 172800000), ((tau - tau_i) * (0.02 - 0.002)) / (tau_j - tau_i) + 0.002);
}

}  // namespace
}  // namespace agent::rfq::policy::kernel
