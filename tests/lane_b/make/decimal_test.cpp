/*
 * Compares decimal numbers as text, where false means either larger or malformed.
 */
#include <gtest/gtest.h>

#include <string>

#include "lane_b/make/subscriptions.hpp"

namespace lane_b::make::subscriptions {
namespace {

TEST(DecimalLeq, ComparesExactDecimalsWithoutFloatingPoint) {
  struct Case {
    std::string a, b;
    bool leq;
  };
  // Signs, exponents, a second point and a missing digit on either side of the point are refused.
  // Length is bounded too: 64 digits equal themselves, 65 do not.
  const Case cases[] = {
      {"1.50", "1.5", true},
      {"001", "1", true},
      {"2", "10", true},
      {"10", "2", false},
      {"0.1", "0.10000000000000000001", true},
      {"0.10000000000000000001", "0.1", false},
      {"0", "0.0", true},
      {"1.", "2", false},
      {"", "2", false},
      {"2", ".5", false},
      {"1e3", "2000", false},
      {"-1", "2", false},
      {"1.2.3", "5", false},
      {std::string(64, '1'), std::string(64, '1'), true},
      {std::string(65, '1'), std::string(65, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_leq(c.a, c.b), c.leq) << c.a << " <= " << c.b;
  // Leading zeros and trailing fraction zeros are dropped, so a zero integer part becomes empty.
  const auto parts = decimal::parts("007.2500");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->integer, "7");
  EXPECT_EQ(parts->fraction, "25");
  EXPECT_EQ(decimal::parts("0.0")->integer, "");
}

}  // namespace
}  // namespace lane_b::make::subscriptions
