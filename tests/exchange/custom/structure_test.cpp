/*
 * Checks how a Structure, with its assets and payoff, is read from JSON, written back and
 * compared. The reader judges shape only: member names, types, lengths and duplicates are its
 * concern, while the meaning of the texts and numbers is left to the schema. Round trips start
 * from a shared sample, and the refusal cases compare whole error messages, including the path to
 * the member that failed.
 */
#include "exchange/custom/structure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

TEST(StructureTest, WritesItsMembersInDeclarationOrderAndReadsBackEqual) {
  const Structure structure = read<Structure>(fixture::kStructure);
  EXPECT_EQ(structure.expiry, 1767225600000);
  // Fatal, so that a sample which lost an asset or a payoff term stops the test here instead of
  // surfacing as a long text difference.
  ASSERT_EQ(structure.assets.size(), 2u);
  ASSERT_EQ(structure.payoff.sum.size(), 2u);
  // Compares character for character, so the sample itself has to be compact and list its members
  // in declaration order.
  EXPECT_EQ(util::json::to_text(structure), fixture::kStructure);
  EXPECT_EQ(read<Structure>(util::json::to_text(structure)), structure);
  EXPECT_EQ(util::json::decode<Structure>(util::json::to_value(structure)).value(), structure);
}

TEST(StructureTest, WrittenThroughAValueItsKeysAreSorted) {
  const Structure structure = read<Structure>(fixture::kStructure);
  // Going through a JSON value sorts the names inside each object, so assets comes first and
  // version last. Arrays keep their order: BTCUSDT stays ahead of ETHUSDT, and the call spread
  // ahead of the condition.
  EXPECT_EQ(
      sorted_text(structure),
      R"({"assets":[{"asset":"BTCUSDT","settlement":"usdm_perp_1m_candle_close_ending_at_T",)"
      R"("source":"binance-usdm-perp"},{"asset":"ETHUSDT",)"
      R"("settlement":"spot_1m_candle_close_ending_at_T","source":"binance-spot"}],)"
      R"("expiry":1767225600000,"payoff":{"sum":[{"asset":"BTCUSDT","kind":"call_spread",)"
      R"("lower":"100000","payout_usd":"10","upper":"110000"},{"kind":"condition",)"
      R"("operator":"and","payout_usd":"2.50","ranges":[{"asset":"BTCUSDT","lower":"100000"},)"
      R"({"asset":"ETHUSDT","upper":"4000.5"}]}]},"size":"2","version":"structure/v1"})");
}

TEST(StructureTest, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  // Unknown members sit at three depths, in the payoff, in an asset and at the top, and some hold
  // nested values that must be skipped whole. None of them reappears when the structure is
  // written.
  const std::string text =
      R"({"payoff":{"note":[1,{"x":null}],"sum":[]},"assets":[{"settlement":"s","extra":true,)"
      R"("source":"binance-spot","asset":"ANTUSD"}],"size":"2","memo":{"a":1},)"
      R"("expiry":60000,"version":"structure/v9"})";
  const Structure structure = read<Structure>(text);
  // Vocabularies and bounds belong to the schema: the reader takes the texts as they stand.
  EXPECT_EQ(structure.version, "structure/v9");
  EXPECT_EQ(structure.assets.at(0), (AssetContext{"ANTUSD", "binance-spot", "s"}));
  EXPECT_TRUE(structure.payoff.sum.empty());
  EXPECT_EQ(util::json::to_text(structure),
            R"({"version":"structure/v9","expiry":60000,"size":"2","assets":[{"asset":"ANTUSD",)"
            R"("source":"binance-spot","settlement":"s"}],"payoff":{"sum":[]}})");
}

TEST(StructureTest, ReadsWhatOnlyTheSchemaRefuses) {
  const std::string cases[] = {
      R"({"version":"v","expiry":-60000,"size":"0","assets":[],"payoff":{"sum":[]}})",
      R"({"version":"structure/v1","expiry":30000,"size":"01","assets":[],"payoff":{"sum":[]}})",
  };
  // The helper answers "read" when there was nothing to refuse. A negative expiry, a size of "01"
  // and empty lists therefore all pass the reader.
  for (const auto& text : cases) EXPECT_EQ(refusal<Structure>(text), "read") << text;
}

TEST(StructureTest, ReadsThePositionalForms) {
  // Arrays may stand in for objects, with elements in declaration order: version, expiry, size,
  // assets, payoff. The payoff has a single member, so its array wraps the array of terms, which
  // explains the double bracket. The term itself is still an object with a kind.
  const std::string text =
      R"(["structure/v1",120000,"1.5",[["BTCUSDT","binance-spot","spot_1m_candle_close_ending_at_T"]],)"
      R"([[{"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"1","payout_usd":"1"}]]])";
  const Structure structure = read<Structure>(text);
  EXPECT_EQ(structure.size, "1.5");
  EXPECT_EQ(structure.assets.at(0).source, "binance-spot");
  // The positional form is accepted on input only; writing gives back named members.
  EXPECT_EQ(
      util::json::to_text(structure),
      R"({"version":"structure/v1","expiry":120000,"size":"1.5","assets":[{"asset":"BTCUSDT",)"
      R"("source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],)"
      R"("payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above",)"
      R"("strike":"1","payout_usd":"1"}]}})");
}

struct Refusal {
  std::string input;
  std::string error;
};

TEST(StructureTest, RefusesWhatIsNotAStructure) {
  // A valid remainder shared by several cases, so that the member under test is the only thing
  // wrong in them.
  const std::string rest = R"("assets":[],"payoff":{"sum":[]})";
  // The first problem met decides the message. Without size and payoff, size is reported because
  // it is declared earlier, and in the payoff with two bad terms only sum[0] is named. Errors
  // inside a member carry its path, such as "assets[0]: ", while missing or duplicate members of
  // the structure itself carry none. An expiry written as 60000.0 or 6e4 counts as floating point
  // although its value is whole, and 9223372036854775808 is one more than an i64 can hold.
  const Refusal cases[] = {
      {R"({"version":"structure/v1","expiry":0,"assets":[]})", "missing field `size`"},
      {R"({"expiry":0})", "missing field `version`"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[]})", "missing field `payoff`"},
      {R"({"version":"v","expiry":0,"size":"1","size":"1",)" + rest + "}",
       "duplicate field `size`"},
      {R"({"version":"v","expiry":"60000","size":"1",)" + rest + "}",
       "expiry: invalid type: string \"60000\", expected i64"},
      {R"({"version":"v","expiry":60000.0,"size":"1",)" + rest + "}",
       "expiry: invalid type: floating point `60000.0`, expected i64"},
      {R"({"version":"v","expiry":6e4,"size":"1",)" + rest + "}",
       "expiry: invalid type: floating point `60000.0`, expected i64"},
      {R"({"version":"v","expiry":9223372036854775808,"size":"1",)" + rest + "}",
       "expiry: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"version":"v","expiry":0,"size":2,)" + rest + "}",
       "size: invalid type: integer `2`, expected a string"},
      {R"({"version":"v","expiry":0,"size":"1","assets":{},"payoff":{"sum":[]}})",
       "assets: invalid type: map, expected a sequence"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[{"asset":"BTCUSDT","source":"s"}],)"
       R"("payoff":{"sum":[]}})",
       "assets[0]: missing field `settlement`"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[],"payoff":{}})",
       "payoff: missing field `sum`"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[],"payoff":"x"})",
       "payoff: invalid type: string \"x\", expected struct Payoff"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[],"payoff":{"sum":[{"kind":"digital"},)"
       R"({"kind":"Digital"}]}})",
       "payoff.sum[0]: missing field `asset`"},
      {R"("structure")", "invalid type: string \"structure\", expected struct Structure"},
      {"null", "invalid type: null, expected struct Structure"},
      {R"(["v",0,"1",[]])", "invalid length 4, expected struct Structure with 5 elements"},
      {R"(["v",0,"1",[],[[]],null])", "invalid length 6, expected fewer elements in array"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[["BTCUSDT","binance-spot"]],)"
       R"("payoff":[]})",
       "assets[0]: invalid length 2, expected struct AssetContext with 3 elements"},
      {R"({"version":"v","expiry":0,"size":"1","assets":[],"payoff":[]})",
       "payoff: invalid length 0, expected struct Payoff with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Structure>(c.input), c.error) << c.input;
}

// Sizes and payouts are compared as text, not as numbers, so "2" and "2.0" differ, and so do "10"
// and "10.0" deep inside the payoff. The order of the assets counts too.
TEST(StructureTest, EqualityComparesTextsAndOrder) {
  const Structure base = read<Structure>(fixture::kStructure);
  Structure other_spelling = base;
  other_spelling.size = "2.0";
  Structure swapped_assets = base;
  std::swap(swapped_assets.assets[0], swapped_assets.assets[1]);
  Structure other_payout = base;
  // Relies on the sample's first term being a call spread; std::get throws for another kind.
  std::get<CallSpread>(other_payout.payoff.sum[0]).payout_usd = "10.0";

  EXPECT_EQ(base, read<Structure>(fixture::kStructure));
  EXPECT_NE(base, other_spelling);
  EXPECT_NE(base, swapped_assets);
  EXPECT_NE(base, other_payout);
}

}  // namespace
}  // namespace exchange::custom
