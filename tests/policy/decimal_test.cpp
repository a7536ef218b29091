/*
 * Checks the exact decimal layer: reading text into reduced rationals, rounding rationals into
 * unsigned 64-bit integers, bracketing a model's probability between exact bounds, and converting
 * decimal text to the nearest double. Expected values are rationals or exactly known doubles,
 * compared without tolerance. Failures are compared with one of two errors, one for unusable
 * decimals and one for unusable model output, except for the double conversion, which signals bad
 * text with NaN.
 */
#include "agent/rfq/policy/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "policy/error_of.hpp"

namespace agent::rfq::policy::decimal {
namespace {

const Error kDecimal{"decimal", "Expected a bounded exact decimal string"};
const Error kNumerical{"numerical", "Model returned an invalid normalized expectation"};

// The literals passed here are already in lowest terms. GMP does not reduce a rational read from
// text, and its equality expects reduced operands.
Rational q(const char* text) { return Rational(text); }  // "7/2" and the like

// The grammar is an optional minus, digits, and an optional point that needs digits on both sides,
// in at most 64 bytes. The last entry is a digit from another script, which must not be taken for
// an ASCII one.
TEST(DecimalTest, SignedRefusesEverythingOutsideTheGrammar) {
  const std::string refused[] = {"",     std::string(65, '1'), ".",  "-",   "1.", ".5",
                                 "+1",   "1e3",                "1.2.3", " 1", "1 ", "1,000",
                                 "-.5",  "--1",                "1.-5",  "0x10", "١"};
  for (const auto& text : refused) {
    EXPECT_EQ(error_of(signed_(text)), kDecimal) << '"' << text << '"';
  }
}

// Leading and trailing zeros are accepted and vanish from the value. The two long rows fill the
// 64-byte limit, and the minus sign counts towards it, which leaves 63 digits.
TEST(DecimalTest, SignedReadsExactReducedValues) {
  const struct {
    std::string text;
    Rational value;
  } cases[] = {
      {"-0.50", q("-1/2")}, {"0010", q("10")},  {"3.000", q("3")},   {"-0", q("0")},
      {"-0.000", q("0")},   {"007.50", q("15/2")}, {"0.000001", q("1/1000000")},
      {std::string(64, '9'), Rational(mpz_class(std::string(64, '9')))},
      {"-" + std::string(63, '9'), Rational(-mpz_class(std::string(63, '9')))},
  };
  for (const auto& c : cases) {
    const auto got = signed_(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
    // The sign belongs in the numerator, so the denominator must stay positive for negative values
    // too.
    EXPECT_GT(got->get_den(), 0) << c.text;
  }
  // "3.000" must be reduced to 3/1 and not kept as 3000/1000.
  EXPECT_EQ(signed_("3.000")->get_den(), 1);
}

TEST(DecimalTest, NonnegativeAndPositiveBounds) {
  // The value is judged, not the minus sign in the text, so "-0" counts as zero and passes.
  EXPECT_EQ(*nonnegative("-0"), 0);
  EXPECT_EQ(error_of(nonnegative("-0.1")), kDecimal);
  EXPECT_EQ(error_of(positive("0.000")), kDecimal);
  EXPECT_EQ(error_of(positive("-3")), kDecimal);
  EXPECT_EQ(*positive("0.000001"), q("1/1000000"));
  EXPECT_EQ(error_of(positive("x")), kDecimal);
}

// Scales by one million without rounding, so 1/3 becomes 1000000/3 and stays a fraction.
TEST(DecimalTest, MicroIsExact) {
  EXPECT_EQ(micro(q("1/3")), q("1000000/3"));
  EXPECT_EQ(micro(q("-5/2")), q("-2500000"));
}

TEST(DecimalTest, FloorAndCeilingIntoUnsigned64Bits) {
  // 2^64 is the first integer that no longer fits, so the largest usable result is one less.
  const Rational two64 = Rational(mpz_class("18446744073709551616"));
  const Rational max = two64 - 1;
  const struct {
    Rational x;
    std::optional<std::uint64_t> floor;
    std::optional<std::uint64_t> ceil;
  } cases[] = {
      {q("7/2"), 3, 4},
      {q("3"), 3, 3},
      {q("0"), 0, 0},
      {q("1/1000000000000"), 0, 1},
      {q("-1/2"), std::nullopt, std::nullopt},
      {two64, std::nullopt, std::nullopt},
      {max, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {max + q("1/2"), std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  // Rounding direction decides the outcome at the top: 2^64 - 1/2 has a floor that fits, while its
  // ceiling is 2^64 and fails. At the bottom, -1/2 fails both ways, although its ceiling would be
  // 0: negative input is refused whatever it would round to.
  for (const auto& c : cases) {
    const auto floor = floor_u64(c.x);
    const auto ceil = ceil_u64(c.x);
    if (c.floor) {
      EXPECT_EQ(floor.value_or(1), *c.floor) << c.x.get_str();
    } else {
      EXPECT_EQ(error_of(floor), kDecimal) << c.x.get_str();
    }
    if (c.ceil) {
      EXPECT_EQ(ceil.value_or(1), *c.ceil) << c.x.get_str();
    } else {
      EXPECT_EQ(error_of(ceil), kDecimal) << c.x.get_str();
    }
  }
}

// A probability may miss the range by up to 1e-10 on either side, ends included, and is then
// clamped to 0 or 1. A value on the grid of trillionths, such as 0.25, gives two equal bounds.
TEST(DecimalTest, ProbabilityBracketsOnTheTrillionthGrid) {
  EXPECT_EQ(*probability(0.25), std::pair(q("1/4"), q("1/4")));
  EXPECT_EQ(*probability(-5e-11), std::pair(q("0"), q("0")));
  EXPECT_EQ(*probability(1.00000000005), std::pair(q("1"), q("1")));
  EXPECT_EQ(*probability(0.0), std::pair(q("0"), q("0")));
  EXPECT_EQ(*probability(1.0), std::pair(q("1"), q("1")));
  EXPECT_TRUE(probability(-1e-10));
  EXPECT_TRUE(probability(1.0000000001));
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Besides NaN and the infinities, the list has the very next double beyond each accepted end, so
  // widening the tolerance by a single step fails the test.
  for (double p : {-2e-10, 1.0000001, std::nan(""), kInf, -kInf,
                   std::nextafter(-1e-10, -1.0), std::nextafter(1.0000000001, 2.0)}) {
    EXPECT_EQ(error_of(probability(p)), kNumerical) << p;
  }
  // The double nearest 1/3: the bounds are one trillionth apart and enclose it exactly.
  const double third = 1.0 / 3.0;
  const auto [low, high] = *probability(third);
  EXPECT_EQ(high - low, q("1/1000000000000"));
  // Converting the double to a rational is exact, so this compares the stored value itself, not
  // 1/3. The bounds are 0.333333333333 and 0.333333333334.
  EXPECT_LT(low, Rational(third));
  EXPECT_GT(high, Rational(third));
}

TEST(DecimalTest, NearestDoubleRoundsHalfwayCasesToEven) {
  // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2: ties go to the even 2^53; 2^53 + 3 lies
  // halfway between 2^53 + 2 and 2^53 + 4 and goes to 2^53 + 4.
  EXPECT_EQ(nearest_double("9007199254740993"), 9007199254740992.0);
  EXPECT_EQ(nearest_double("9007199254740995"), 9007199254740996.0);
  // Just above the halfway point rounds up; a truncating conversion would not.
  EXPECT_EQ(nearest_double("9007199254740993.000000000000000000000001"), 9007199254740994.0);
  // 1 + 2^-53 (exactly halfway between 1 and the next double) goes to 1; a hair more goes up.
  EXPECT_EQ(nearest_double("1.00000000000000011102230246251565404236316680908203125"), 1.0);
  EXPECT_EQ(nearest_double("1.00000000000000011102230246251565404236316680908203126"),
            std::nextafter(1.0, 2.0));
  // The compiler rounds the literal 0.1 to the nearest double as well, so the two must be
  // identical.
  EXPECT_EQ(nearest_double("0.1"), 0.1);
  EXPECT_EQ(nearest_double("-0.50"), -0.5);
  EXPECT_EQ(nearest_double("007.50"), 7.5);
  // Text outside the grammar gives NaN. It needs isnan, because NaN does not compare equal even to
  // itself.
  EXPECT_TRUE(std::isnan(nearest_double("1e3")));
  EXPECT_TRUE(std::isnan(nearest_double("")));
}

}  // namespace
}  // namespace agent::rfq::policy::decimal
