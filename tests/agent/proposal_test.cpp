/*
 * Checks that a merged proposal for one symbol is either accepted or refused with an exact
 * message. A grid holds six vols, in the order 1m, 5m, 15m, 1h, 4h and 1d, and goes through one
 * helper that turns the result into text. One test walks the single rules and their order; the
 * other feeds the minimum named in a refusal back in as input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent/proposal/proposal.hpp"

namespace agent::proposal {
namespace {

using Grid = std::array<double, 6>;

// The default size and edge are both valid, so a case that passes only vols can fail only on its
// vols.
std::string check(const Grid& vols, std::uint64_t max_size = 1, double edge = 0.01) {
  const auto r = validate_merged("BTCUSDT", vols, max_size, edge);
  return r ? "ok" : r.error();
}

TEST(ValidateMerged, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Grid flat{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(check(flat), "ok");
  // The smallest positive double still counts as above 0, so the lower bound is open, while 10
  // itself is allowed.
  EXPECT_EQ(check(Grid{4.9e-324, 0.5, 0.5, 0.5, 0.5, 0.5}), "ok");
  EXPECT_EQ(check(Grid{10, 10, 10, 10, 10, 10}), "ok");
  EXPECT_EQ(check(Grid{0.5, 0.5, 0.5, 0.5, 0.5, 10.000001}), "BTCUSDT: 1d vol must be in (0, 10]");
  EXPECT_EQ(check(Grid{0, 0.5, 0.5, 0.5, 0.5, 0.5}), "BTCUSDT: 1m vol must be in (0, 10]");
  EXPECT_EQ(check(Grid{0.5, -0.1, 0.5, 0.5, 0.5, 0.5}), "BTCUSDT: 5m vol must be in (0, 10]");
  EXPECT_EQ(check(Grid{0.5, 0.5, inf, 0.5, 0.5, 0.5}), "BTCUSDT: 15m vol must be in (0, 10]");
  EXPECT_EQ(check(Grid{0.5, 0.5, 0.5, nan, 0.5, 0.5}), "BTCUSDT: 1h vol must be in (0, 10]");
  // 60 × 0.81 > 300 × 0.16: the 5m vol must reach √(0.81 / 5) = 0.40249…, shown rounded up.
  EXPECT_EQ(check(Grid{0.9, 0.4, 0.4, 0.4, 0.4, 0.4}),
            "BTCUSDT: total variance falls from 1m to 5m; 5m vol must be ≥ 0.4025");
  // An exact boundary is not raised: √(1 × 60 / 240) = 0.5.
  EXPECT_EQ(check(Grid{1, 1, 1, 1, 0.49, 0.49}),
            "BTCUSDT: total variance falls from 1h to 4h; 4h vol must be ≥ 0.5000");
  EXPECT_EQ(check(flat, 1, 1), "BTCUSDT: edge must be in [0, 0.999]");
  EXPECT_EQ(check(flat, 1, -0.001), "BTCUSDT: edge must be in [0, 0.999]");
  EXPECT_EQ(check(flat, 1, nan), "BTCUSDT: edge must be in [0, 0.999]");
  EXPECT_EQ(check(flat, 1, 0.999), "ok");
  EXPECT_EQ(check(flat, 0), "BTCUSDT: max_size must be a whole number >= 1");
  // 2^53 - 1 is the largest size accepted; beyond 2^53 a double can no longer hold every whole
  // number.
  EXPECT_EQ(check(flat, 9007199254740991ULL), "ok");
  EXPECT_EQ(check(flat, 9007199254740992ULL), "BTCUSDT: max_size must be a whole number >= 1");
  // Checked in order: a bad vol speaks before a bad edge or size.
  EXPECT_EQ(check(Grid{0, 0.5, 0.5, 0.5, 0.5, 0.5}, 0, 5), "BTCUSDT: 1m vol must be in (0, 10]");
}

TEST(ValidateMerged, TheSuggestedMinimumPassesAndAnythingBelowItFails) {
  const Grid falling{0.73, 0.31, 0.9, 0.9, 0.9, 0.9};
  const std::string message = check(falling);
  const auto at = message.find("≥ ");
  ASSERT_NE(at, std::string::npos) << message;
  const double minimum = std::stod(message.substr(at + std::string("≥ ").size()));
  Grid fixed = falling;
  fixed[1] = minimum;
  EXPECT_EQ(check(fixed), "ok");
  // √(0.73² / 5) is 0.32647, shown as 0.3265; one step of the last digit lower, 0.3264, is already
  // under the true bound.
  fixed[1] = minimum - 0.0001;
  EXPECT_NE(check(fixed), "ok");
}

}  // namespace
}  // namespace agent::proposal
