/*
 * Exercises the JSON form of Block, a variant whose alternative is chosen by the `kind` member,
 * along with the BlockKind names and the ranges inside a condition. Valid inputs are read and
 * written back, as direct text or through an in-memory value, and refused ones are matched against
 * the whole error sentence. Reading settles only the shape: prices, directions and operators stay
 * plain text, and their meaning is not examined.
 */
#include "exchange/custom/block.hpp"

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

// The list runs in enumerator order, from digital as 0 to condition as 7. A new kind must be added
// here too, because the unknown-variant sentence quotes every name.
const std::string kEightKinds =
    "`digital`, `call_spread`, `put_spread`, `butterfly`, `condor`, `iron_condor`, "
    "`capped_linear`, `condition`";

struct KindCase {
  BlockKind kind;
  std::string text;  // in declaration order, as written
};

// Each text must come back byte for byte, so the inputs have no spaces, nulls or unknown keys.
// Digital appears twice because it has two shapes, a single strike or a lower and an upper bound.
// The "3500.0" in the second one shows that prices are not normalised.
TEST(BlockTest, EveryKindReadsAndWritesBackTheSameText) {
  const KindCase cases[] = {
      {BlockKind::digital,
       R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"100000","payout_usd":"1"})"},
      {BlockKind::digital,
       R"({"kind":"digital","asset":"ETHUSDT","direction":"range","lower":"3000","upper":"3500.0",)"
       R"("payout_usd":"0"})"},
      {BlockKind::call_spread,
       R"({"kind":"call_spread","asset":"BTCUSDT","lower":"1","upper":"2","payout_usd":"3"})"},
      {BlockKind::put_spread,
       R"({"kind":"put_spread","asset":"SOLUSDT","lower":"150","upper":"200","payout_usd":"5.5"})"},
      {BlockKind::butterfly,
       R"({"kind":"butterfly","asset":"XRPUSDT","lower":"1","peak":"2.5","upper":"3","payout_usd":"4"})"},
      {BlockKind::condor,
       R"({"kind":"condor","asset":"BTCUSDT","lower":"1","lower_inner":"2","upper_inner":"3",)"
       R"("upper":"4","payout_usd":"5"})"},
      {BlockKind::iron_condor,
       R"({"kind":"iron_condor","asset":"BTCUSDT","lower":"1","lower_inner":"2","upper_inner":"2",)"
       R"("upper":"4","payout_usd":"5"})"},
      {BlockKind::capped_linear,
       R"({"kind":"capped_linear","asset":"ANTUSD","floor":"10","cap":"20","usd_per_price_unit":"0.01"})"},
      {BlockKind::condition,
       R"({"kind":"condition","operator":"or","ranges":[{"asset":"BTCUSDT","lower":"1","upper":"2"},)"
       R"({"asset":"ETHUSDT","upper":"3"}],"payout_usd":"7"})"},
  };
  for (const auto& c : cases) {
    const Block block = read<Block>(c.text);
    EXPECT_EQ(kind_of(block), c.kind) << c.text;
    EXPECT_EQ(util::json::to_text(block), c.text);
    // In the in-memory value the keys are sorted, so `asset` comes before `kind`. The decoder
    // therefore has to find the tag wherever it stands, not just at the front.
    EXPECT_EQ(util::json::decode<Block>(util::json::to_value(block)).value(), block) << c.text;
  }
}

TEST(BlockTest, ADigitalBlockLeavesOutItsAbsentBounds) {
  // Bounds given as null are absent, and absent members are never written as null.
  const Block block = read<Block>(
      R"({"payout_usd":"1","lower":null,"strike":"100000","upper":null,"direction":"above",)"
      R"("asset":"BTCUSDT","kind":"digital"})");
  // std::get throws when another alternative is held, so this also checks that the tag was
  // honoured although it is the last key of the input.
  const auto& digital = std::get<Digital>(block);
  EXPECT_EQ(digital.strike, "100000");
  EXPECT_FALSE(digital.lower.has_value());
  EXPECT_FALSE(digital.upper.has_value());
  EXPECT_EQ(
      util::json::to_text(block),
      R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"100000","payout_usd":"1"})");
}

// Byte order moves the tag: in the digital block `kind` follows `asset` and `direction`, while in
// the condition it still leads and `payout_usd` moves ahead of `ranges`.
TEST(BlockTest, WrittenThroughAValueItsKeysAreSorted) {
  const Block range = read<Block>(
      R"({"kind":"digital","asset":"ETHUSDT","direction":"range","lower":"3000","upper":"3500","payout_usd":"2"})");
  EXPECT_EQ(sorted_text(range),
            R"({"asset":"ETHUSDT","direction":"range","kind":"digital","lower":"3000",)"
            R"("payout_usd":"2","upper":"3500"})");
  const Block condition = read<Block>(
      R"({"kind":"condition","operator":"and","ranges":[{"asset":"BTCUSDT","upper":"9"}],"payout_usd":"1"})");
  EXPECT_EQ(
      sorted_text(condition),
      R"({"kind":"condition","operator":"and","payout_usd":"1","ranges":[{"asset":"BTCUSDT","upper":"9"}]})");
}

// The unknown member holds an object with an array inside, so the reader has to step over a whole
// nested value before it reaches `asset`.
TEST(BlockTest, UnknownKeysAreSkippedAndLost) {
  const Block block = read<Block>(
      R"({"kind":"call_spread","note":{"why":["x"]},"asset":"BTCUSDT","lower":"1","upper":"2","payout_usd":"3"})");
  EXPECT_EQ(util::json::to_text(block),
            R"({"kind":"call_spread","asset":"BTCUSDT","lower":"1","upper":"2","payout_usd":"3"})");
}

// The operator "xor", the direction "sideways" and the payout "-1" pass as well. Code that takes a
// Block decoded without the schema can't rely on lower being below upper, or on a digital block
// having a strike or bounds at all.
TEST(BlockTest, ReadsWhatOnlyTheSchemaRefuses) {
  const std::string cases[] = {
      // a condition without ranges, and a range without either bound
      R"({"kind":"condition","operator":"xor","ranges":[],"payout_usd":"1"})",
      R"({"kind":"condition","operator":"and","ranges":[{"asset":"BTCUSDT"}],"payout_usd":"1"})",
      // a digital block with no strike or bounds, or with both, and strikes out of order
      R"({"kind":"digital","asset":"BTCUSDT","direction":"sideways","payout_usd":"1"})",
      R"({"kind":"digital","asset":"BTCUSDT","direction":"range","strike":"5","lower":"1","upper":"2","payout_usd":"1"})",
      R"({"kind":"call_spread","asset":"BTCUSDT","lower":"9","upper":"2","payout_usd":"-1"})",
  };
  for (const auto& text : cases) EXPECT_EQ(refusal<Block>(text), "read") << text;
}

// The first element is the tag and the others are the members in declaration order. A null holds
// the place of an absent member: in the digital block the two nulls stand for lower and upper, so
// that "1" still lands in payout_usd.
TEST(BlockTest, ReadsThePositionalForm) {
  const Block block = read<Block>(R"(["call_spread","BTCUSDT","1","2","3"])");
  EXPECT_EQ(block, (Block{CallSpread{"BTCUSDT", "1", "2", "3"}}));
  EXPECT_EQ(read<Block>(R"(["digital","BTCUSDT","above","7",null,null,"1"])"),
            (Block{Digital{"BTCUSDT", "above", "7", std::nullopt, std::nullopt, "1"}}));
}

// Shared by the Block and BlockKind tests. The error is the full sentence, so a changed word or a
// lost path prefix fails the case.
struct Refusal {
  std::string input;
  std::string error;
};

// A missing or repeated member of the block itself is reported without a prefix, while a bad value
// is preceded by its path, with a zero-based index inside a list, as in `ranges[0].lower`. When
// several members are missing, the first in declaration order is named: the call spread without
// lower and payout_usd reports `lower`. The length in the last case leaves out the tag, so an
// array of four elements counts as 3.
TEST(BlockTest, RefusesWhatIsNotABlock) {
  const Refusal cases[] = {
      {R"("digital")", "invalid type: string \"digital\", expected internally tagged enum Block"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Block"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Block"},
      {"null", "invalid type: null, expected internally tagged enum Block"},
      {R"({"asset":"BTCUSDT","lower":"1","upper":"2","payout_usd":"3"})", "missing field `kind`"},
      {R"({"kind":"put_spread","kind":"put_spread","asset":"A","lower":"1","upper":"2","payout_usd":"3"})",
       "duplicate field `kind`"},
      {R"({"kind":"Digital","asset":"A"})",
       "kind: unknown variant `Digital`, expected one of " + kEightKinds},
      {R"({"kind":"call-spread","asset":"A"})",
       "kind: unknown variant `call-spread`, expected one of " + kEightKinds},
      {R"({"kind":7})", "kind: invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"call_spread","asset":"BTCUSDT","upper":"2"})", "missing field `lower`"},
      {R"({"kind":"call_spread","asset":"A","lower":"1","upper":"2","payout_usd":"3","upper":"2"})",
       "duplicate field `upper`"},
      {R"({"kind":"digital","asset":"A","direction":"above","strike":100000,"payout_usd":"1"})",
       "strike: invalid type: integer `100000`, expected a string"},
      {R"({"kind":"capped_linear","asset":"A","floor":"1","cap":"2","usd_per_price_unit":0.5})",
       "usd_per_price_unit: invalid type: floating point `0.5`, expected a string"},
      {R"({"kind":"condition","operator":"and","ranges":{"asset":"A"},"payout_usd":"1"})",
       "ranges: invalid type: map, expected a sequence"},
      {R"({"kind":"condition","operator":"and","ranges":["BTCUSDT"],"payout_usd":"1"})",
       "ranges[0]: invalid type: string \"BTCUSDT\", expected struct Range"},
      {R"({"kind":"condition","operator":"and","ranges":[{"asset":"A","lower":"1"},{"upper":"2"}],"payout_usd":"1"})",
       "ranges[1]: missing field `asset`"},
      {R"({"kind":"condition","operator":"and","ranges":[{"asset":"A","lower":1}],"payout_usd":"1"})",
       "ranges[0].lower: invalid type: integer `1`, expected a string"},
      {R"(["call_spread","BTCUSDT","1","2"])",
       "invalid length 3, expected struct variant Block::CallSpread with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Block>(c.input), c.error) << c.input;
}

// Two good elements come before the bad one, yet the read of the whole list fails. The index is
// zero-based, so the third element is reported as `[2]`.
TEST(BlockTest, AListFailsAsAWholeOnItsFirstBadElement) {
  const std::string text =
      R"([{"kind":"call_spread","asset":"A","lower":"1","upper":"2","payout_usd":"3"},)"
      R"({"kind":"put_spread","asset":"A","lower":"1","upper":"2","payout_usd":"3"},)"
      R"({"kind":"straddle","asset":"A"}])";
  EXPECT_EQ(refusal<std::vector<Block>>(text),
            "[2].kind: unknown variant `straddle`, expected one of " + kEightKinds);
}

TEST(BlockTest, EqualityComparesKindAndTextsExactly) {
  // The members are, in order, asset, direction, strike, lower, upper and payout_usd.
  const Block block = Block{Digital{"BTCUSDT", "above", "100000", std::nullopt, std::nullopt, "1"}};
  const Block trailing_zero =
      Block{Digital{"BTCUSDT", "above", "100000.0", std::nullopt, std::nullopt, "1"}};
  const Block with_bound = Block{Digital{"BTCUSDT", "above", "100000", "1", std::nullopt, "1"}};
  const Block call = Block{CallSpread{"BTCUSDT", "1", "2", "3"}};
  const Block put = Block{PutSpread{"BTCUSDT", "1", "2", "3"}};
  EXPECT_EQ(block, (Block{Digital{"BTCUSDT", "above", "100000", std::nullopt, std::nullopt, "1"}}));
  EXPECT_NE(block, trailing_zero);
  EXPECT_NE(block, with_bound);
  EXPECT_NE(call, put);  // the same terms under another kind
  // The second member is the lower bound and the third the upper, so a has only a lower bound of 1
  // and b only an upper one.
  const Range a{"BTCUSDT", "1", std::nullopt};
  const Range b{"BTCUSDT", std::nullopt, "1"};
  // The same two ranges in another order make an unequal condition, so equality is not logical
  // equivalence.
  EXPECT_NE((Block{Condition{"and", {a, b}, "1"}}), (Block{Condition{"and", {b, a}, "1"}}));
}

TEST(BlockKindTest, ReadsAndWritesTheEightNames) {
  const std::vector<BlockKind> kinds =
      read<std::vector<BlockKind>>(R"(["digital","call_spread","put_spread","butterfly","condor",)"
                                   R"("iron_condor","capped_linear","condition"])");
  // The loop below runs over whatever was read, and read gives an empty vector on failure, so
  // without this check an empty result would pass the loop unnoticed.
  ASSERT_EQ(kinds.size(), 8u);
  // The cast ties the numbering of the enumerators to the order of the names, so reordering the
  // enum fails here even if each name still reads correctly.
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], static_cast<BlockKind>(i));
  const std::vector<BlockKind> two{BlockKind::condition, BlockKind::digital};
  EXPECT_EQ(util::json::to_text(two), R"(["condition","digital"])");
  EXPECT_EQ(util::json::to_value(two), nlohmann::json::parse(R"(["condition","digital"])"));
}

// Names must match exactly, and a number is not taken as an enumerator's index. The sentences have
// no `kind: ` prefix, since here the name is the whole input and not a member of a block.
TEST(BlockKindTest, RefusesOtherValues) {
  const Refusal cases[] = {
      {R"("Condor")", "unknown variant `Condor`, expected one of " + kEightKinds},
      {R"("iron-condor")", "unknown variant `iron-condor`, expected one of " + kEightKinds},
      {"3", "invalid type: integer `3`, expected variant identifier"},
      {"false", "invalid type: boolean `false`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
      {R"(["digital"])", "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<BlockKind>(c.input), c.error) << c.input;
}

}  // namespace
}  // namespace exchange::custom
