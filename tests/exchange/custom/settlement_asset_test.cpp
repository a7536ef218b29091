/*
 * Checks how one asset row of a settlement is read from JSON, written back and compared. The tests
 * pass texts through the fixture's read, or through refusal, which gives the error, or the word
 * "read" when there is none. Written text is compared byte for byte, so the key order and the null
 * for an absent candle are part of what is pinned.
 */
#include "exchange/custom/settlement_asset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

// The keys stand in the order the writer uses, because the output of to_text is compared with this
// text directly.
const std::string kVoidRow =
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T",)"
    R"("path":"void","candle":null})";

TEST(SettlementAssetTest, AMissingCandleIsWrittenAsNull) {
  const SettlementAsset from_null = read<SettlementAsset>(kVoidRow);
  EXPECT_FALSE(from_null.candle.has_value());
  EXPECT_EQ(util::json::to_text(from_null), kVoidRow);
  EXPECT_EQ(sorted_text(from_null),
            R"({"asset":"ETHUSDT","candle":null,"path":"void",)"
            R"("settlement":"spot_1m_candle_close_ending_at_T","source":"binance-spot"})");

  // The keys are shuffled and candle is left out. Input order does not matter, and the row is
  // rewritten in the fixed order with candle as null.
  const SettlementAsset from_missing = read<SettlementAsset>(
      R"({"path":"void","settlement":"spot_1m_candle_close_ending_at_T","source":"binance-spot","asset":"ETHUSDT"})");
  EXPECT_EQ(from_missing, from_null);
  EXPECT_EQ(util::json::to_text(from_missing), kVoidRow);
}

TEST(SettlementAssetTest, ACandleIsWrittenInItsOwnForm) {
  const std::string text =
      R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T",)"
      R"("path":"ws_final","candle":)" +
      fixture::kCandle + "}";
  const SettlementAsset row = read<SettlementAsset>(text);
  ASSERT_TRUE(row.candle.has_value());
  EXPECT_EQ(row.candle->close, "104250.50");
  EXPECT_EQ(util::json::to_text(row), text);
  EXPECT_EQ(read<SettlementAsset>(util::json::to_text(row)), row);
}

// Reading does not tie path to candle, so a row that was read but not validated may hold either
// contradiction.
TEST(SettlementAssetTest, ReadsWhatOnlyTheSchemaRefuses) {
  // A void path with a candle, and a final path without one.
  EXPECT_EQ(refusal<SettlementAsset>(R"({"asset":"A","source":"s","settlement":"t","path":"void",)"
                                     R"("candle":)" +
                                     fixture::kCandle + "}"),
            "read");
  EXPECT_EQ(
      refusal<SettlementAsset>(R"({"asset":"A","source":"s","settlement":"t","path":"ws_final"})"),
      "read");
}

TEST(SettlementAssetTest, EqualityComparesTheCandleAndListOrder) {
  const SettlementAsset void_row = read<SettlementAsset>(kVoidRow);
  SettlementAsset with_candle = void_row;
  with_candle.candle = read<Candle>(fixture::kCandle);
  // The two rows differ in candle alone, so equality has to look at it.
  EXPECT_NE(void_row, with_candle);
  EXPECT_NE((std::vector<SettlementAsset>{void_row, with_candle}),
            (std::vector<SettlementAsset>{with_candle, void_row}));
}

TEST(SettlementAssetTest, RefusesWhatIsNotARow) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["A","s","t","void"])",
       "invalid length 4, expected struct SettlementAsset with 5 elements"},
      {R"({"asset":"A","source":"s","settlement":"t"})", "missing field `path`"},
      {R"({"asset":"A","source":"s","settlement":"t","path":"void","path":"void"})",
       "duplicate field `path`"},
      {R"({"asset":"A","source":"s","settlement":"t","path":"ws_final","candle":{"source":"s"}})",
       "candle: missing field `asset`"},
      {R"({"asset":"A","source":"s","settlement":"t","path":"ws_final","candle":"none"})",
       "candle: invalid type: string \"none\", expected struct Candle"},
      {"false", "invalid type: boolean `false`, expected struct SettlementAsset"},
  };
  for (const auto& [input, error] : cases)
    EXPECT_EQ(refusal<SettlementAsset>(input), error) << input;
  // The array form takes its values by position and needs all 5: with 4 the row is refused above,
  // although an object may leave candle out.
  EXPECT_EQ(read<SettlementAsset>(R"(["A","s","t","void",null])"),
            (SettlementAsset{"A", "s", "t", "void", std::nullopt}));
}

}  // namespace
}  // namespace exchange::custom
