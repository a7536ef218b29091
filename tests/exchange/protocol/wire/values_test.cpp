/*
 * Pins the conversions of the wire layer with tables of inputs: which strings count as decimals,
 * how micro-dollars and epoch milliseconds are written, which JSON values read as numbers and
 * which asset names parse. The tests share no state, so they can run in any order. Refusals that
 * carry a sentence are compared with its exact text, so rewording it breaks tests here.
 */
#include "exchange/protocol/wire/values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "exchange/protocol/wire/asset_name.hpp"

namespace exchange::protocol::wire {
namespace {

TEST(WireDecimal, AcceptsOnlyCanonicalPositiveDecimals) {
  for (const char* text : {"1", "10", "0.5", "0.10", "100.000", "0.0001", "64000.00"}) {
    EXPECT_TRUE(decimal(text)) << text;
  }
  // Zero is refused however it is written, and so is a leading zero before another digit. The
  // full-width digit is three UTF-8 bytes, so only ASCII digits may count.
  for (const char* text : {"0", "0.000", "00.5", "01", "1.", ".5", "1.2.3", "+1", "-1", "1e5", "",
                           " 1", "1 ", "1,000", "\xEF\xBC\x91" /* full-width 1 */, "."}) {
    EXPECT_FALSE(decimal(text)) << text;
  }
}

TEST(WireMoney, WritesMicroUsdAsDollars) {
  // Two decimals are the minimum and further ones appear only up to the last non-zero digit:
  // 120000 gives 0.12, 5000 gives 0.005. The int64 minimum has no positive counterpart, so plain
  // negation before formatting would overflow.
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {1500000, "1.50"},
      {0, "0.00"},
      {1000000, "1.00"},
      {-1000000, "-1.00"},
      {120000, "0.12"},
      {50000, "0.05"},
      {5000, "0.005"},
      {-2500, "-0.0025"},
      {10, "0.00001"},
      {-1, "-0.000001"},
      {1234567, "1.234567"},
      {100000000, "100.00"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(money(c.micros), c.text) << c.micros;
}

TEST(WireUtc, WritesRfc3339WithinYearsZeroToNineThousandNineHundredNinetyNine) {
  // The fraction loses its trailing zeros and vanishes on whole seconds. Times before 1970 need
  // flooring division: -1 is 999 ms into the previous second.
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500, "1970-01-01T00:00:01.5Z"},
      {10, "1970-01-01T00:00:00.01Z"},
      {123, "1970-01-01T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000040000, "2023-11-14T22:14:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62162035200000, "0000-03-01T00:00:00Z"},  // year 0 is a leap year
  };
  for (const auto& c : cases) EXPECT_EQ(utc(c.millis).value(), c.text) << c.millis;
  // One millisecond past either end of the accepted range, then the int64 extremes.
  for (const std::int64_t millis :
       {std::int64_t{253402300800000}, std::int64_t{-62167219200001},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(utc(millis).error(), "Exchange sent an invalid message") << millis;
  }
}

TEST(WirePresent, ReadsAnyNumberAndRefusesEverythingElse) {
  EXPECT_EQ(present(nlohmann::json::parse("2")).value(), 2.0);
  EXPECT_EQ(present(nlohmann::json::parse("0.35")).value(), 0.35);
  // This is 2^64 - 1, above the int64 range; as a double both sides round to 2^64.
  EXPECT_EQ(present(nlohmann::json::parse("18446744073709551615")).value(), 18446744073709551615.0);
  for (const char* text : {"null", "\"0.35\"", "true", "[]", "{}"}) {
    EXPECT_FALSE(present(nlohmann::json::parse(text))) << text;
  }
}

TEST(WireAssetName, FollowsTheAssetNameRule) {
  for (const std::string& text :
       {std::string("BTCUSDT"), std::string("ANTUSD"), std::string("A"), std::string(32, 'Z')}) {
    const auto name = AssetName::parse(text);
    ASSERT_TRUE(name) << text;
    EXPECT_EQ(name->str(), text);
  }
  // 33 letters is one over the longest accepted name above.
  for (const std::string& text :
       {std::string("1BTC"), std::string("btcusdt"), std::string(""), std::string(33, 'A'),
        std::string("BTC-USDT"), std::string("BTC USDT"), std::string("B\xC3\x84")}) {
    EXPECT_EQ(AssetName::try_from(text).error(), "Exchange sent an invalid message") << text;
  }
}

TEST(WireAssetName, OrdersByteWiseWithAProperPrefixFirst) {
  const auto a = AssetName::parse("BTC").value();
  const auto b = AssetName::parse("BTCUSDT").value();
  const auto c = AssetName::parse("ETHUSDT").value();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a, AssetName::parse("BTC").value());
}

}  // namespace
}  // namespace exchange::protocol::wire
