/*
 * Covers the JSON form of a reason, whose fourth member, the asset, is optional. The cases write a
 * Reason directly and in sorted form, read it back from an object or a positional array, and match
 * the exact text of refusals.
 */
#include "exchange/custom/reason.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

TEST(ReasonTest, AnAbsentAssetIsLeftOutAndReadsBackAbsent) {
  const Reason without{"conflict", "Quote is no longer live", "quote_not_live", std::nullopt};
  const std::string text = util::json::to_text(without);
  EXPECT_EQ(text,
            R"({"code":"conflict","detail":"Quote is no longer live","rule":"quote_not_live"})");
  // Reading the written text gives back an equal value, so leaving the key out loses nothing.
  EXPECT_EQ(read<Reason>(text), without);
  EXPECT_EQ(sorted_text(without),
            R"({"code":"conflict","detail":"Quote is no longer live","rule":"quote_not_live"})");

  // null is absent too, and is not written back
  const Reason from_null = read<Reason>(
      R"({"asset":null,"rule":"quote_not_live","detail":"Quote is no longer live","code":"conflict"})");
  // The keys of this input are also shuffled, which shows that reading does not depend on member
  // order.
  EXPECT_EQ(from_null, without);
  EXPECT_EQ(util::json::to_text(from_null), text);
}

TEST(ReasonTest, APresentAssetIsWrittenLastAndCountsForEquality) {
  const Reason with{"validation", "Price unavailable", "price_unavailable", "ETHUSDT"};
  EXPECT_EQ(
      util::json::to_text(with),
      R"({"code":"validation","detail":"Price unavailable","rule":"price_unavailable","asset":"ETHUSDT"})");
  // Sorting moves `asset` from last place to first, so the two forms differ here, unlike for a
  // reason without an asset.
  EXPECT_EQ(
      sorted_text(with),
      R"({"asset":"ETHUSDT","code":"validation","detail":"Price unavailable","rule":"price_unavailable"})");
  EXPECT_EQ(read<Reason>(util::json::to_text(with)), with);
  EXPECT_NE(with, (Reason{"validation", "Price unavailable", "price_unavailable", std::nullopt}));
}

TEST(ReasonTest, ReadsThePositionalFormWithTheAssetAsNull) {
  EXPECT_EQ(read<Reason>(R"(["conflict","d","quote_lost",null])"),
            (Reason{"conflict", "d", "quote_lost", std::nullopt}));
  // In an array the place tells the member, so an absent asset has to be spelled as null. Three
  // elements are refused, although the object form may drop the key.
  EXPECT_EQ(refusal<Reason>(R"(["conflict","d","quote_lost"])"),
            "invalid length 3, expected struct Reason with 4 elements");
}

TEST(ReasonTest, RefusesWhatIsNotAReason) {
  // The repeated `rule` is refused even though both values are the same. For a wrong type the
  // message starts with the member's name; for a wrong outermost value it has no such prefix.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"conflict","rule":"quote_lost"})", "missing field `detail`"},
      {R"({"code":"conflict","detail":"d","rule":"r","rule":"r"})", "duplicate field `rule`"},
      {R"({"code":"conflict","detail":"d","rule":"r","asset":5})",
       "asset: invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct Reason"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Reason>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
