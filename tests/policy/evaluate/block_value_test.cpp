/*
 * Checks the model value of single payoff blocks: block_value takes a block, a market fact, a
 * price and a total variance, and yields a kind, a scale and an exact low-to-high bracket, or a
 * refusal. Expected values are composed here from calls, puts and digitals read in 256 bits, then
 * compared with the bracket divided by its scale. Blocks are assembled from raw text, so malformed
 * strikes and payouts reach the function unchanged. The tests move from ordinary values through
 * limits and degenerate blocks to refusals, and end with number, which reads a strike on the tick
 * grid.
 */
#include "agent/rfq/policy/evaluate/block_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "policy/exact_model.hpp"

namespace agent::rfq::policy::evaluate {
namespace {

using decimal::Rational;
using exchange::custom::Block;
using exchange::custom::BlockKind;
using exchange::custom::Butterfly;
using exchange::custom::CallSpread;
using exchange::custom::CappedLinear;
using exchange::custom::Condition;
using exchange::custom::Condor;
using exchange::custom::Digital;
using exchange::custom::IronCondor;
using exchange::custom::PutSpread;
using test::Exact;

// Serves two opposite checks: a block that needs the model must refuse this variance as numerical,
// and a block that does not need it must still get a value.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Only the tick size varies between tests. The price text stays at 104250.5 even where a test
// passes 1e6 or 1 as the price argument, and the expected values there follow the argument.
MarketPrice fact(std::string tick = "0.1") {
  return MarketPrice{{"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"},
                     std::move(tick),
                     "104250.5",
                     1,
                     false};
}

// Reading error() while a value is present would be undefined behaviour, so that case returns
// stopped instead. No row of the refusal table expects stopped, so an unexpected value also fails
// the caller's comparison.
Refusal refusal_of(const std::expected<BlockValue, Refusal>& value) {
  EXPECT_FALSE(value.has_value());
  return value ? Refusal::stopped : value.error();
}

// Strike, lower and upper are independent optionals, so a test can leave out the one its direction
// needs or supply ones it does not use. Nothing is validated here.
Digital digital(std::string direction, std::optional<std::string> strike,
                std::optional<std::string> lower = std::nullopt,
                std::optional<std::string> upper = std::nullopt, std::string payout = "100") {
  return Digital{"BTCUSDT", std::move(direction), std::move(strike), std::move(lower),
                 std::move(upper), std::move(payout)};
}

// The model's unit expectations, read independently in 256 bits.
double n_above(double s, double k, double v) { return Exact(s, k, v).above(); }
// Expectation of a payoff that climbs from 0 at lo to 1 at hi: two calls subtracted and divided by
// the width. With 100000 and 110000, a settlement at 104000 pays (4000 − 0) / 10000 = 0.4.
double ramp_up(double s, double lo, double hi, double v) {
  return (Exact(s, lo, v).call() - Exact(s, hi, v).call()) / (hi - lo);
}
// The mirror image, falling from 1 at lo to 0 at hi. For 100000 and 110000, a settlement at 104000
// pays (6000 − 0) / 10000 = 0.6, which together with ramp_up makes 1.
double ramp_down(double s, double lo, double hi, double v) {
  return (Exact(s, hi, v).put() - Exact(s, lo, v).put()) / (hi - lo);
}

TEST(BlockValueTest, EveryKindAgreesWithAnIndependentReading) {
  const double s = 104250.5;
  // Total variance is years times squared volatility: 0.0191781 · 0.3025 ≈ 0.0058014. The kernel
  // and the reading both take this product, not the volatility itself.
  const double v = (604800000.0 / 1000.0 / 31536000.0) * (0.55 * 0.55);  // 7 days at 55 %
  const struct {
    std::string what;
    Block block;
    double unit;     // the exact expectation of the unit payoff
    double payout;   // the scale
  } cases[] = {
      {"digital above", digital("above", "110000"), n_above(s, 110000, v), 100},
      {"digital below", digital("below", "95000.5"), 1 - n_above(s, 95000.5, v), 100},
      {"digital range above the price", digital("range", std::nullopt, "105000", "112000.3"),
       n_above(s, 105000, v) - n_above(s, 112000.3, v), 100},
      {"digital range around the price", digital("range", std::nullopt, "100000", "108000"),
       n_above(s, 100000, v) - n_above(s, 108000, v), 100},
      {"call spread", CallSpread{"BTCUSDT", "100000", "110000", "2500"},
       ramp_up(s, 100000, 110000, v), 2500},
      {"put spread", PutSpread{"BTCUSDT", "95000", "102000", "1000.5"},
       ramp_down(s, 95000, 102000, v), 1000.5},
      {"butterfly", Butterfly{"BTCUSDT", "98000", "104000", "110000", "500"},
       ramp_up(s, 98000, 104000, v) - ramp_up(s, 104000, 110000, v), 500},
      {"condor", Condor{"BTCUSDT", "96000", "100000", "108000", "112000", "750"},
       ramp_up(s, 96000, 100000, v) - ramp_up(s, 108000, 112000, v), 750},
      {"iron condor", IronCondor{"BTCUSDT", "96000", "100000", "108000", "112000", "750"},
       ramp_down(s, 96000, 100000, v) + ramp_up(s, 108000, 112000, v), 750},
  };
  for (const auto& c : cases) {
    const auto value = block_value(c.block, fact(), s, v);
    ASSERT_TRUE(value) << c.what;
    EXPECT_EQ(value->kind, exchange::custom::kind_of(c.block)) << c.what;
    EXPECT_EQ(value->scale, Rational(c.payout)) << c.what;
    EXPECT_LE(value->low, value->high) << c.what;
    // The bracket is one step of 10^-12 at most, and the reading lies within a hair of it.
    EXPECT_LE(value->high - value->low, Rational(c.payout) / Rational(mpz_class("1000000000000")))
        << c.what;
    // The quotient is formed in rationals and converted once, so double rounding enters only at
    // the end. It needs a nonzero scale, which each row of the table has.
    const double unit_low = Rational(value->low / value->scale).get_d();
    // The tolerance covers the bracket width of 1e-12 and leaves as much again for the double
    // arithmetic of the expected value.
    EXPECT_NEAR(unit_low, c.unit, 2e-12) << c.what;
    // An expectation near zero would satisfy the absolute tolerance above even if the block were
    // valued as nothing.
    EXPECT_GT(c.unit, 1e-4) << c.what << ": the case should not be trivial";
  }

  // capped linear: m·floor + m·(cap − floor)·ramp, scale m·cap.
  const auto capped =
      block_value(CappedLinear{"BTCUSDT", "90000", "120000", "0.001"}, fact(), s, v);
  ASSERT_TRUE(capped);
  // With m = 0.001 the floor is worth 90 and the ramp spans 120 − 90 = 30, so this is an amount in
  // USD and not a unit expectation.
  const double expected = 90 + 30 * ramp_up(s, 90000, 120000, v);
  EXPECT_EQ(capped->scale, Rational(120));
  // The value is not divided by its scale here, so the bracket may be 30 · 1e-12 = 3e-11 wide, and
  // the tolerance is looser than in the loop.
  EXPECT_NEAR(capped->low.get_d(), expected, 1e-10);
  // Only the ramp part is uncertain. The floor part is exact, so the width is bounded by the 30 of
  // the ramp and not by the scale of 120.
  EXPECT_LE(capped->high - capped->low, Rational(30) / Rational(mpz_class("1000000000000")));
}

// Prices far outside the strikes push the ramp to 1 or 0, which leaves m·cap = 110 or m·floor =
// 90. A tick of 1 keeps both strikes on the grid.
TEST(BlockValueTest, CappedLinearTendsToItsFloorAndCap) {
  const CappedLinear block{"BTCUSDT", "90", "110", "1"};
  const auto high_price = block_value(block, fact("1"), 1e6, 0.01);
  ASSERT_TRUE(high_price);
  EXPECT_EQ(high_price->scale, Rational(110));
  EXPECT_NEAR(high_price->low.get_d(), 110, 1e-9);
  EXPECT_NEAR(high_price->high.get_d(), 110, 1e-9);
  const auto low_price = block_value(block, fact("1"), 1, 0.01);
  ASSERT_TRUE(low_price);
  EXPECT_NEAR(low_price->low.get_d(), 90, 1e-9);
  EXPECT_NEAR(low_price->high.get_d(), 90, 1e-9);
  // The ramp spans 110 − 90 = 20, so the bracket stays that narrow even at the edge of the
  // distribution.
  EXPECT_LE(low_price->high - low_price->low, Rational(20) / Rational(mpz_class("1000000000000")));
}

TEST(BlockValueTest, DegenerateButValidBlocks) {
  // A range of one point is worth nothing, and no model is consulted: a variance the model
  // refuses would otherwise make it "numerical".
  const auto point = block_value(digital("range", std::nullopt, "100000", "100000.0"), fact(),
                                 104250.5, kNan);
  // The bounds are spelled "100000" and "100000.0", so they must be compared as numbers; a
  // comparison of texts would miss that they are equal.
  ASSERT_TRUE(point);
  EXPECT_EQ(point->low, 0);
  EXPECT_EQ(point->high, 0);
  // The scale remains the payout although the value is zero, so it describes the block and not its
  // worth.
  EXPECT_EQ(point->scale, 100);

  // Zero payout: accepted and worth zero.
  const auto free = block_value(digital("above", "100000", std::nullopt, std::nullopt, "0"),
                                fact(), 104250.5, 0.01);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->low, 0);
  EXPECT_EQ(free->high, 0);
  // A zero scale is a valid result. A caller that divides a value by its scale, as the first test
  // does, has to exclude it.
  EXPECT_EQ(free->scale, 0);

  // A condor whose inner strikes meet values exactly as the butterfly on the same strikes.
  const auto condor = block_value(Condor{"BTCUSDT", "98000", "104000", "104000", "110000", "500"},
                                  fact(), 104250.5, 0.01);
  const auto butterfly = block_value(Butterfly{"BTCUSDT", "98000", "104000", "110000", "500"},
                                     fact(), 104250.5, 0.01);
  ASSERT_TRUE(condor && butterfly);
  // Equality is exact rather than approximate: both blocks are the ramp 98000–104000 minus the
  // ramp 104000–110000, so the same bounds must come out.
  EXPECT_EQ(condor->low, butterfly->low);
  EXPECT_EQ(condor->high, butterfly->high);
  // The kind names the block as it was given, not the simpler shape its strikes reduce it to.
  EXPECT_EQ(condor->kind, BlockKind::condor);
}

TEST(BlockValueTest, Refusals) {
  const double s = 104250.5;
  const double v = 0.01;
  // Price stays fixed while block, fact and variance vary. A bad tick is refused as
  // price_unavailable because it belongs to the market fact, whereas a bad strike or payout is
  // invalid_structure. The range 100000000000000000.1 to 100000000000000000.2 is on the 0.1 grid
  // and correctly ordered, but both bounds round to the double 1e17, so the refusal is numerical.
  const struct {
    std::string what;
    Block block;
    MarketPrice fact;
    double v;
    Refusal refusal;
  } cases[] = {
      {"tick size zero", digital("above", "100000"), fact("0"), v, Refusal::price_unavailable},
      {"tick size not a decimal", digital("above", "100000"), fact("tick"), v,
       Refusal::price_unavailable},
      {"unknown direction", digital("sideways", "100000"), fact(), v, Refusal::invalid_structure},
      {"direction in capitals", digital("Above", "100000"), fact(), v,
       Refusal::invalid_structure},
      {"above without strike", digital("above", std::nullopt), fact(), v,
       Refusal::invalid_structure},
      {"below without strike", digital("below", std::nullopt, "1", "2"), fact(), v,
       Refusal::invalid_structure},
      {"range without lower", digital("range", "100000", std::nullopt, "2"), fact(), v,
       Refusal::invalid_structure},
      {"range without upper", digital("range", std::nullopt, "100000"), fact(), v,
       Refusal::invalid_structure},
      {"range reversed", digital("range", std::nullopt, "100000.1", "100000"), fact(), v,
       Refusal::invalid_structure},
      {"range bounds equal as doubles",
       digital("range", std::nullopt, "100000000000000000.1", "100000000000000000.2"), fact(), v,
       Refusal::numerical},
      {"strike off the tick grid", digital("above", "100.005"), fact("0.01"), v,
       Refusal::invalid_structure},
      {"strike zero", digital("above", "0"), fact(), v, Refusal::invalid_structure},
      {"strike negative", digital("above", "-100"), fact(), v, Refusal::invalid_structure},
      {"strike not a decimal", digital("above", "1e5"), fact(), v, Refusal::invalid_structure},
      {"kernel refuses", digital("above", "100000"), fact(), 0.0, Refusal::numerical},
      {"payout negative", digital("above", "100000", std::nullopt, std::nullopt, "-1"), fact(),
       v, Refusal::invalid_structure},
      {"payout not a decimal", CallSpread{"BTCUSDT", "1", "2", "lots"}, fact(), v,
       Refusal::invalid_structure},
      {"call spread reversed", CallSpread{"BTCUSDT", "2", "1", "1"}, fact(), v,
       Refusal::invalid_structure},
      {"put spread of one strike", PutSpread{"BTCUSDT", "2", "2", "1"}, fact(), v,
       Refusal::invalid_structure},
      {"butterfly lower = peak", Butterfly{"BTCUSDT", "100", "100", "120", "1"}, fact(), v,
       Refusal::invalid_structure},
      {"butterfly peak = upper", Butterfly{"BTCUSDT", "100", "120", "120", "1"}, fact(), v,
       Refusal::invalid_structure},
      {"condor inner strikes crossed", Condor{"BTCUSDT", "90", "110", "100", "120", "1"}, fact(),
       v, Refusal::invalid_structure},
      {"iron condor lower = lower inner", IronCondor{"BTCUSDT", "90", "90", "100", "120", "1"},
       fact(), v, Refusal::invalid_structure},
      {"iron condor strike off grid", IronCondor{"BTCUSDT", "90", "95.05", "100", "120", "1"},
       fact(), v, Refusal::invalid_structure},
      {"capped linear floor = cap", CappedLinear{"BTCUSDT", "100", "100", "1"}, fact(), v,
       Refusal::invalid_structure},
      {"capped linear multiplier zero", CappedLinear{"BTCUSDT", "90", "110", "0"}, fact(), v,
       Refusal::invalid_structure},
      {"capped linear kernel refuses", CappedLinear{"BTCUSDT", "90", "110", "1"}, fact(), kNan,
       Refusal::numerical},
      {"condition", Condition{"and", {}, "1"}, fact(), v, Refusal::joint_requires_ai},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(block_value(c.block, c.fact, s, c.v)), c.refusal) << c.what;
  }
}

TEST(BlockValueTest, NumberReadsStrikesOnTheGrid) {
  const Rational cent(1, 100);
  const auto strike = number("100.05", cent);
  ASSERT_TRUE(strike);
  // The exact value comes from the decimal text: 100.05 = 2001/20, or 10005 ticks of a cent.
  EXPECT_EQ(strike->exact, Rational(2001, 20));
  EXPECT_EQ(strike->nearest, 100.05);
  // 100.005 is 10000.5 ticks of a cent, so it lies between two grid points and is refused rather
  // than rounded.
  EXPECT_EQ(number("100.005", cent).error(), Refusal::invalid_structure);
  // Zero is a multiple of the tick, so the grid test alone would let it through; a strike must
  // also be positive.
  EXPECT_EQ(number("0", cent).error(), Refusal::invalid_structure);
  // The double nearest to the text, not a truncation of the rational: 2^53 + 1 is a tie that
  // goes to the even neighbour, 2^53 + 3 one that goes up.
  EXPECT_EQ(number("9007199254740993", Rational(1))->nearest, 9007199254740992.0);
  EXPECT_EQ(number("9007199254740995", Rational(1))->nearest, 9007199254740996.0);
  // The double nearest to 1/10 lies slightly above it, so a conversion that truncates would give
  // the neighbour below and fail here.
  EXPECT_EQ(number("0.1", Rational(1, 10))->nearest, 0.1);
}

}  // namespace
}  // namespace agent::rfq::policy::evaluate
