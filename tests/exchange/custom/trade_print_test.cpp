/*
 * Decodes JSON texts into a single custom-market print and into a page of prints, and checks the
 * values, the order and the exact refusal messages. The inputs come from print_text or are spelled
 * out in place, most of them around the structure text of the shared contract fixture. A text that
 * should be accepted goes through read, and one that should fail goes through refusal, which
 * yields the message to compare. A print is also written back and compared as text, so member
 * order and decimal spelling are part of what is checked.
 */
#include "exchange/custom/trade_print.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "exchange/custom/trades_page.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

// The structure goes in as raw JSON, while the id and the premium go in unescaped between quotes,
// so neither may hold a quote or a backslash.
std::string print_text(const std::string& id, const std::string& premium) {
  return R"({"kind":"custom","print_id":")" + id + R"(","structure":)" + fixture::kStructure +
         R"(,"premium_usd":")" + premium + R"(","filled_at":1767225000000})";
}

TEST(TradePrintTest, WritesItsFiveMembersInOrderAndKeepsThePremiumText) {
  // A premium read as a number would lose its spelling: 12.50 would come back as 12.5.
  for (const std::string premium : {"0.000001", "12.50", "3"}) {
    const TradePrint print = read<TradePrint>(print_text("p-1", premium));
    EXPECT_EQ(print.premium_usd, premium);
    EXPECT_EQ(print.structure, read<Structure>(fixture::kStructure));
    EXPECT_EQ(util::json::to_text(print), print_text("p-1", premium));
  }
}

TEST(TradePrintTest, RefusesWhatIsNotAPrint) {
  // A member of the wrong type is named before the message, while a missing or duplicate one is
  // named inside it. The second row also lacks members, yet the duplicate is what gets reported.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"custom","print_id":"p","structure":)" + fixture::kStructure +
           R"(,"premium_usd":"1"})",
       "missing field `filled_at`"},
      {R"({"kind":"custom","kind":"custom"})", "duplicate field `kind`"},
      {R"({"kind":"custom","print_id":"p","structure":)" + fixture::kStructure +
           R"(,"premium_usd":1,"filled_at":0})",
       "premium_usd: invalid type: integer `1`, expected a string"},
      {R"({"kind":"custom","print_id":"p","structure":null,"premium_usd":"1","filled_at":0})",
       "structure: invalid type: null, expected struct Structure"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<TradePrint>(input), error) << input;
}

TEST(TradesPageTest, ReadsItsPrintsInOrderAndAnAbsentCursor) {
  const TradesPage page = read<TradesPage>(R"({"data":[)" + print_text("p-2", "1") + "," +
                                           print_text("p-1", "2") + R"(],"next_cursor":"c-2"})");
  ASSERT_EQ(page.data.size(), 2u);
  EXPECT_EQ(page.data[0].print_id, "p-2");
  EXPECT_EQ(page.data[1].print_id, "p-1");
  EXPECT_EQ(page.next_cursor, "c-2");

  // A null cursor and an absent one both read as an empty optional.
  for (const std::string text : {R"({"data":[],"next_cursor":null})", R"({"data":[]})"}) {
    const TradesPage last = read<TradesPage>(text);
    EXPECT_TRUE(last.data.empty());
    EXPECT_FALSE(last.next_cursor.has_value());
  }
}

TEST(TradesPageTest, RefusesWhatIsNotAPage) {
  // A fault inside the list carries its index, as in data[0]. A second data member is refused even
  // when both lists are empty.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"next_cursor":null})", "missing field `data`"},
      {R"({"data":[{"kind":"custom"}]})", "data[0]: missing field `print_id`"},
      {R"({"data":[],"next_cursor":5})",
       "next_cursor: invalid type: integer `5`, expected a string"},
      {R"({"data":[],"data":[]})", "duplicate field `data`"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<TradesPage>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
