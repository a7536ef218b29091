/*
 * Checks that a custom position, which wraps a fill and a locked amount, survives reading and
 * writing, and that incomplete or mistyped input is refused with the path to the fault.
 */
#include "exchange/custom/position.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

// The fill text is spliced in unchanged and later compared with the writer's output, so
// fixture::kFill must already be in compact form and member order.
const std::string kPosition =
    R"({"kind":"custom","fill":)" + fixture::kFill + R"(,"locked_usd":"3.250"})";

TEST(PositionTest, WritesKindFillLockedInOrderAndReadsBackEqual) {
  const Position position = read<Position>(kPosition);
  EXPECT_EQ(position.fill, read<Fill>(fixture::kFill));
  EXPECT_EQ(position.locked_usd, "3.250");  // the trailing zero stays
  EXPECT_EQ(util::json::to_text(position), kPosition);

  // Members in another order and an unknown note still give the same position, written back in the
  // standard order.
  const Position reordered = read<Position>(R"({"locked_usd":"3.250","note":[1,2],"fill":)" +
                                            fixture::kFill + R"(,"kind":"custom"})");
  EXPECT_EQ(reordered, position);
  EXPECT_EQ(util::json::to_text(reordered), kPosition);
}

TEST(PositionTest, RefusesWhatIsNotACustomPosition) {
  std::string fill_without_fee = fixture::kFill;
  // Cuts the 8 characters of the fee member, comma included. If the fixture stops containing
  // exactly this text, find returns npos and erase throws.
  fill_without_fee.erase(fill_without_fee.find(R"("fee":0,)"), 8);
  // An error inside the fill carries the prefix fill. Unlike the loss bounds, a position cannot be
  // read from an array.
  const std::pair<std::string, std::string> cases[] = {
      // a standard position row has no fill
      {R"({"kind":"custom","locked_usd":"1","asset":"BTCUSDT","size":3})", "missing field `fill`"},
      {R"({"kind":"custom","fill":)" + fixture::kFill + "}", "missing field `locked_usd`"},
      {R"({"kind":"custom","fill":)" + fill_without_fee + R"(,"locked_usd":"1"})",
       "fill: missing field `fee`"},
      {R"({"kind":"custom","fill":)" + fixture::kFill + R"(,"locked_usd":"1","locked_usd":"1"})",
       "duplicate field `locked_usd`"},
      {R"({"kind":"custom","fill":)" + fixture::kFill + R"(,"locked_usd":3.25})",
       "locked_usd: invalid type: floating point `3.25`, expected a string"},
      {R"(["custom",{},"1"])", "invalid type: sequence, expected struct Position"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Position>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
