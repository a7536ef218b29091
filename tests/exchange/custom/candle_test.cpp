/*
 * Checks that a Candle reads from an object or a five-element array and writes its keys in
 * declaration order. The two times are signed 64-bit integers, while the close stays text. Reading
 * checks types and presence, not whether the times fit together.
 */
#include "exchange/custom/candle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

TEST(CandleTest, WritesItsFiveKeysInOrderAndKeepsTheCloseText) {
  const Candle candle = read<Candle>(fixture::kCandle);
  EXPECT_EQ(candle,
            (Candle{"binance-usdm-perp", "BTCUSDT", 1767225540000, 1767225600000, "104250.50"}));
  // This holds byte for byte because the fixture text is itself in declaration order and without
  // spaces.
  EXPECT_EQ(util::json::to_text(candle), fixture::kCandle);
  EXPECT_EQ(sorted_text(candle),
            R"({"asset":"BTCUSDT","close":"104250.50","end_time":1767225600000,)"
            R"("open_time":1767225540000,"source":"binance-usdm-perp"})");
  // One dropped trailing zero makes the candles unequal, so a close must not pass through a number
  // on its way.
  EXPECT_NE(candle,
            (Candle{"binance-usdm-perp", "BTCUSDT", 1767225540000, 1767225600000, "104250.5"}));
}

TEST(CandleTest, ReadsWhatTheProgramDoesNotCheck) {
  // An end that is not a minute after the open, in another key order, with an extra key.
  const Candle candle = read<Candle>(
      R"({"close":"1","end_time":5,"open_time":7,"asset":"ETHUSDT","source":"s","volume":"12"})");
  EXPECT_EQ(util::json::to_text(candle),
            R"({"source":"s","asset":"ETHUSDT","open_time":7,"end_time":5,"close":"1"})");
}

TEST(CandleTest, ReadsThePositionalFormAndNullAsNoCandle) {
  EXPECT_EQ(read<Candle>(R"(["binance-spot","SOLUSDT",0,60000,"150.10"])"),
            (Candle{"binance-spot", "SOLUSDT", 0, 60000, "150.10"}));
  // Spaces before the null are skipped.
  EXPECT_EQ(read<std::optional<Candle>>("  null"), std::nullopt);
}

TEST(CandleTest, RefusesWhatIsNotACandle) {
  // Nothing is converted between text and number: the string "0" is refused as a time, and the
  // number 64000.5 as a close.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"source":"s","asset":"A","open_time":0,"end_time":60000})", "missing field `close`"},
      {R"({"source":"s","asset":"A","open_time":0,"open_time":0,"end_time":60000,"close":"1"})",
       "duplicate field `open_time`"},
      {R"({"source":"s","asset":"A","open_time":"0","end_time":60000,"close":"1"})",
       "open_time: invalid type: string \"0\", expected i64"},
      {R"({"source":"s","asset":"A","open_time":0,"end_time":60000,"close":64000.5})",
       "close: invalid type: floating point `64000.5`, expected a string"},
      {R"(["s","A",0,60000])", "invalid length 4, expected struct Candle with 5 elements"},
      {R"("candle")", "invalid type: string \"candle\", expected struct Candle"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Candle>(input), error) << input;
  // An incomplete null is no JSON at all.
  EXPECT_NE(refusal<std::optional<Candle>>("nul"), "read");
}

}  // namespace
}  // namespace exchange::custom
