/*
 * Checks how Contract and Computed move between JSON text, JSON values and structs: exact round
 * trips, positional input, refusal texts and equality. Reading looks at shape and type alone, so a
 * strange but well-formed value is read here and left to the schema. Good input goes through read,
 * which yields the struct, and bad input through refusal, which yields the message to compare. The
 * tests change only their own copies, so they may run in any order.
 */
#include "exchange/custom/contract.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

// The input already has the writer's member order, max_payout_usd before bound_kind, which is not
// alphabetical. A writer that sorted its keys would fail the last check.
TEST(ContractTest, ComputedWritesBackTheSameBytes) {
  const std::string text =
      R"({"max_payout_usd":"12.5","bound_kind":"exact","breakpoints":[{"asset":"ETHUSDT","prices":["0","3000"]}]})";
  const Computed computed = read<Computed>(text);
  EXPECT_EQ(computed, (Computed{"12.5", "exact", {Breakpoints{"ETHUSDT", {"0", "3000"}}}}));
  EXPECT_EQ(util::json::to_text(computed), text);
}

TEST(ContractTest, WritesStructureThenComputedAndReadsBackEqual) {
  const Contract contract = read<Contract>(fixture::kContract);
  EXPECT_EQ(contract.computed.breakpoints.size(), 2u);
  // Compared byte for byte, so kContract must itself stay in the exact written form: reformatting
  // the fixture breaks this line even when its meaning is unchanged.
  EXPECT_EQ(util::json::to_text(contract), fixture::kContract);
  EXPECT_EQ(read<Contract>(util::json::to_text(contract)), contract);
  // Goes through a parsed JSON value instead of text, where the order of keys can no longer be
  // relied on.
  EXPECT_EQ(util::json::decode<Contract>(util::json::to_value(contract)).value(), contract);
  const std::string sorted = sorted_text(contract.computed);
  // Sorting moves keys inside the object: max_payout_usd, which to_text writes first, comes last
  // here.
  EXPECT_EQ(
      sorted,
      R"({"bound_kind":"conservative","breakpoints":[{"asset":"BTCUSDT","prices":["0","100000",)"
      R"("110000"]},{"asset":"ETHUSDT","prices":["0","4000.5"]}],"max_payout_usd":"25"})");
  // Searching backwards from position 0 can match only at position 0, so this is a starts-with
  // check. Sorted, computed comes before structure, the reverse of the written order.
  EXPECT_EQ(sorted_text(contract).rfind(R"({"computed":{"bound_kind")", 0), 0u);
}

TEST(ContractTest, ReadsWhatOnlyTheSchemaRefuses) {
  // Another bound kind, empty lists, a repeated price, an extra key: all the schema's to refuse.
  const Computed computed = read<Computed>(
      R"({"bound_kind":"approximate","max_payout_usd":"0","breakpoints":[{"asset":"BTCUSDT",)"
      R"("prices":["5","5"],"note":1},{"asset":"ETHUSDT","prices":[]}],"extra":null})");
  EXPECT_EQ(computed.bound_kind, "approximate");
  // The unknown keys note and extra are dropped on reading and so missing from the output, while
  // the repeated price "5" and the empty price list are kept as they came.
  EXPECT_EQ(util::json::to_text(computed),
            R"({"max_payout_usd":"0","bound_kind":"approximate","breakpoints":[{"asset":"BTCUSDT",)"
            R"("prices":["5","5"]},{"asset":"ETHUSDT","prices":[]}]})");
  // The result "read" means that nothing was refused: an exact bound with no breakpoints is still
  // well formed.
  EXPECT_EQ(refusal<Computed>(R"({"max_payout_usd":"1","bound_kind":"exact","breakpoints":[]})"),
            "read");
}

TEST(ContractTest, ReadsThePositionalForms) {
  // An array stands for a struct when its elements follow the written member order: structure then
  // computed, payout then kind then breakpoints, asset then prices. The structure stays an object
  // here, so the two forms may be mixed.
  const Contract contract =
      read<Contract>(R"([)" + fixture::kStructure + R"(,["1","exact",[["BTCUSDT",["0","1"]]]]])");
  EXPECT_EQ(contract.computed, (Computed{"1", "exact", {Breakpoints{"BTCUSDT", {"0", "1"}}}}));
}

struct ContractRefusal {
  std::string input;
  std::string error;
};

TEST(ContractTest, RefusesWhatIsNotAContract) {
  // A message starts with the path to the value at fault, such as
  // computed.breakpoints[0].prices[0], and has no path when the top level itself is wrong. A
  // missing field is reported at the object that lacks it.
  const ContractRefusal cases[] = {
      {R"({"structure":)" + fixture::kStructure + "}", "missing field `computed`"},
      {R"({"computed":)" + fixture::kComputed + R"(,"structure":"s"})",
       "structure: invalid type: string \"s\", expected struct Structure"},
      {R"({"structure":)" + fixture::kStructure +
           R"(,"computed":{"max_payout_usd":"1","bound_kind":"exact","breakpoints":[{"asset":"A",)"
           R"("asset":"A","prices":[]}]}})",
       "computed.breakpoints[0]: duplicate field `asset`"},
      {R"({"structure":)" + fixture::kStructure +
           R"(,"computed":{"max_payout_usd":"1","bound_kind":"exact"}})",
       "computed: missing field `breakpoints`"},
      {R"({"structure":)" + fixture::kStructure +
           R"(,"computed":{"max_payout_usd":1,"bound_kind":"exact","breakpoints":[]}})",
       "computed.max_payout_usd: invalid type: integer `1`, expected a string"},
      {R"({"structure":)" + fixture::kStructure +
           R"(,"computed":{"max_payout_usd":"1","bound_kind":"exact","breakpoints":[{"asset":"A",)"
           R"("prices":[0]}]}})",
       "computed.breakpoints[0].prices[0]: invalid type: integer `0`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct Contract"},
      {"[" + fixture::kStructure + "]",
       "invalid length 1, expected struct Contract with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Contract>(c.input), c.error) << c.input;

  // Read as Computed directly, so paths start at breakpoints. Two elements out of three name the
  // struct and its size, while four get the other wording about fewer elements.
  const ContractRefusal computed_cases[] = {
      {R"(["1","exact"])", "invalid length 2, expected struct Computed with 3 elements"},
      {R"(["1","exact",[],null])", "invalid length 4, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Computed"},
      {R"({"max_payout_usd":"1","bound_kind":"exact","breakpoints":[["A"]]})",
       "breakpoints[0]: invalid length 1, expected struct Breakpoints with 2 elements"},
      {R"({"max_payout_usd":"1","bound_kind":"exact","breakpoints":["A"]})",
       "breakpoints[0]: invalid type: string \"A\", expected struct Breakpoints"},
  };
  for (const auto& c : computed_cases) EXPECT_EQ(refusal<Computed>(c.input), c.error) << c.input;
}

TEST(ContractTest, EqualityComparesEveryTextAndOrder) {
  const Contract base = read<Contract>(fixture::kContract);
  Contract trailing_zero = base;
  // The same number as the fixture's "4000.5" but another text, and prices are compared as text.
  trailing_zero.computed.breakpoints[1].prices[1] = "4000.50";
  Contract rows_swapped = base;
  // Both rows stay the same and just trade places, so a difference can come from their order
  // alone.
  std::swap(rows_swapped.computed.breakpoints[0], rows_swapped.computed.breakpoints[1]);
  Contract other_kind = base;
  other_kind.computed.bound_kind = "exact";
  Contract other_expiry = base;
  // Expiry lies in the structure, so equality has to cover that half of the contract as well as
  // the computed one.
  other_expiry.structure.expiry += 60000;

  EXPECT_EQ(base, read<Contract>(fixture::kContract));
  EXPECT_NE(base, trailing_zero);
  EXPECT_NE(base, rows_swapped);
  EXPECT_NE(base, other_kind);
  EXPECT_NE(base, other_expiry);
}

}  // namespace
}  // namespace exchange::custom
