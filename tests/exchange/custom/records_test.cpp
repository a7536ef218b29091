/*
 * Tests the container that maps ids to fills, positions and settlements, in its JSON form. Fixture
 * texts are read into values, placed in the maps and written out, and the result is searched for
 * key order and read back. Missing maps count as empty, while malformed ones are refused with a
 * path to the fault.
 */
#include "exchange/custom/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

TEST(RecordsTest, EmptyRecordsWriteThreeEmptyMaps) {
  EXPECT_EQ(util::json::to_text(Records{}), R"({"fills":{},"positions":{},"settlements":{}})");
  EXPECT_EQ(read<Records>("{}"), Records{});
}

TEST(RecordsTest, MissingMembersAreEmptyMaps) {
  // `cursor` is not a member of the records and is skipped without an error.
  const Records records =
      read<Records>(R"({"fills":{"f-1":)" + fixture::kFill + R"(},"cursor":7})");
  ASSERT_EQ(records.fills.size(), 1u);
  EXPECT_TRUE(records.positions.empty());
  EXPECT_TRUE(records.settlements.empty());
}

TEST(RecordsTest, WritesFillIdsInByteOrderAndReadsBackEqual) {
  Records records;
  const Fill fill = read<Fill>(fixture::kFill);
  for (const std::string id : {"f9", "f10", "F1"}) {
    Fill copy = fill;
    // The copy takes the id it is filed under, so key and value agree in the map.
    copy.fill_id = id;
    records.fills.emplace(id, copy);
  }
  records.positions.emplace("f9", Position{"custom", records.fills.at("f9"), "3.25"});
  records.settlements.emplace("f-1", read<Settlement>(fixture::kSettlement));

  const std::string text = util::json::to_text(records);
  const auto f10 = text.find(R"("f10":)");
  const auto f9 = text.find(R"("f9":)");
  const auto upper = text.find(R"("F1":)");
  ASSERT_NE(f10, std::string::npos);
  EXPECT_LT(upper, f10);  // "F" sorts before "f"
  EXPECT_LT(f10, f9);     // byte order, not numeric order
  // rfind with position 0 can match at the start of the text alone, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"fills":{"F1":)", 0), 0u);
  EXPECT_NE(text.find(R"(},"positions":{"f9":{"kind":"custom","fill":)"), std::string::npos);
  EXPECT_NE(text.find(R"(},"settlements":{"f-1":{"kind":"custom")"), std::string::npos);

  EXPECT_EQ(read<Records>(text), records);
}

TEST(RecordsTest, ARepeatedIdKeepsTheLastValueButARepeatedMapIsRefused) {
  std::string later = fixture::kFill;
  // The 7 is the length of `"fee":0`. Were that text not in the fixture, find would give npos and
  // replace would throw.
  later.replace(later.find(R"("fee":0)"), 7, R"("fee":9)");
  const Records records =
      read<Records>(R"({"fills":{"f-1":)" + fixture::kFill + R"(,"f-1":)" + later + "}}");
  // The later entry with fee 9 wins over the first one with fee 0.
  EXPECT_EQ(records.fills.at("f-1").fee, 9);

  EXPECT_EQ(refusal<Records>(R"({"fills":{},"fills":{}})"), "duplicate field `fills`");
  // The path in the message quotes the map key, so the faulty entry can be found among many.
  EXPECT_EQ(refusal<Records>(R"({"positions":{"f-1":{"kind":"custom"}}})"),
            "positions[\"f-1\"]: missing field `fill`");
  EXPECT_EQ(refusal<Records>(R"({"settlements":[]})"),
            "settlements: invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace exchange::custom
