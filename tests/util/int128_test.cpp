/*
 * Checks that 128-bit integers convert to and from decimal text up to both ends of their range,
 * and that arithmetic overflow comes back as an empty optional.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/int128.hpp"

namespace util {
namespace {

TEST(Int128, DecimalTextBothWays) {
  EXPECT_EQ(to_decimal(0), "0");
  EXPECT_EQ(to_decimal(-6'320'000), "-6320000");
  EXPECT_EQ(to_decimal(kInt128Max), "170141183460469231731687303715884105727");
  // The minimum's magnitude is one more than kInt128Max, so a printer that merely negated the
  // value would overflow here.
  EXPECT_EQ(to_decimal(kInt128Min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(parse_digits("170141183460469231731687303715884105727"), kInt128Max);
  EXPECT_EQ(parse_digits("170141183460469231731687303715884105728"), std::nullopt);
  EXPECT_EQ(parse_digits("000123"), 123);
  for (const char* bad : {"", "-1", "+1", "1.0", " 1", "1e3", "0x1"}) {
    EXPECT_EQ(parse_digits(bad), std::nullopt) << bad;
  }
}

TEST(Int128, CheckedArithmetic) {
  EXPECT_EQ(checked_add(kInt128Max, 1), std::nullopt);
  EXPECT_EQ(checked_sub(kInt128Min, 1), std::nullopt);
  EXPECT_EQ(checked_mul(kInt128Max, 2), std::nullopt);
  EXPECT_EQ(checked_add(-3, 1), -2);
  EXPECT_EQ(checked_mul(-4, 5), -20);
}

}  // namespace
}  // namespace util
