/*
 * Checks the JSON form of Fill: round trip, key order, optional identifiers, refusals and
 * equality. Nearly all inputs come from one text, kFill, changed in a single place by fill_with or
 * stripped of members by without, so a failure points at that one edit. fill_with leaves the
 * remaining bytes alone, which lets it build expected output as well as input.
 */
#include "exchange/custom/fill.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

// kFill with one member's text replaced (`from` must occur once).
std::string fill_with(const std::string& from, const std::string& to) {
  // If the text is absent, the first check fails without leaving the function, and replace then
  // throws std::out_of_range because npos lies past the end. The second search starts one
  // character after the first hit, so it finds a further occurrence even if the two overlap.
  std::string text = fixture::kFill;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// kFill without some of its members.
std::string without(std::initializer_list<std::string> keys) {
  // ordered_json keeps the members in their text order, where nlohmann::json would sort them.
  // Erasing a key that is not there does nothing, so a misspelt key would return the full fill.
  auto value = nlohmann::ordered_json::parse(fixture::kFill);
  for (const auto& key : keys) value.erase(key);
  return value.dump();
}

TEST(FillTest, WritesItsThirteenKeysInOrderAndReadsBackEqual) {
  const Fill fill = read<Fill>(fixture::kFill);
  EXPECT_EQ(fill.fill_id, "f-1");
  EXPECT_EQ(fill.client_rfq_id, "mine-1");
  // The contract inside the fill must equal the one read on its own, so the two fixtures have to
  // change together.
  EXPECT_EQ(fill.contract, read<Contract>(fixture::kContract));
  EXPECT_EQ(fill.side, Side::buy);
  EXPECT_EQ(fill.losses, (Losses{"3.25", "21.75"}));
  EXPECT_EQ(fill.filled_at, 1767225000000);
  EXPECT_EQ(util::json::to_text(fill), fixture::kFill);
  EXPECT_EQ(read<Fill>(util::json::to_text(fill)), fill);
  EXPECT_EQ(util::json::decode<Fill>(util::json::to_value(fill)).value(), fill);
}

TEST(FillTest, KeysInAnyOrderAreWrittenInTableOrder) {
  // This type sorts its keys, so walking it backwards gives them in descending order. Nested
  // objects are dumped sorted too, which puts computed before structure inside the contract, and
  // the writer must restore that order as well.
  const nlohmann::json value = nlohmann::json::parse(fixture::kFill);
  std::string reversed = "{";
  for (auto it = value.rbegin(); it != value.rend(); ++it) {  // "side" … "agent_id"
    // A length above 1 means that a member already follows the opening brace, so commas land only
    // between members.
    if (reversed.size() > 1) reversed += ',';
    reversed += util::json::quote(it.key()) + ":" + util::json::dump(it.value());
  }
  reversed += '}';
  EXPECT_EQ(util::json::to_text(read<Fill>(reversed)), fixture::kFill);
}

TEST(FillTest, MissingOrNullIdentifiersAreAbsentAndWrittenAsNull) {
  // The first edit removes the member with its leading comma, the second keeps the key with a
  // null. Both must lead to the same fill.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{R"(,"agent_id":"agent-7")", ""},
        {R"("agent_id":"agent-7")", R"("agent_id":null)"}}) {
    const Fill fill = read<Fill>(fill_with(from, to));
    EXPECT_FALSE(fill.agent_id.has_value());
    // Absence is not remembered as such: a fill read without agent_id is written with an explicit
    // null, so its text differs from the input.
    EXPECT_EQ(util::json::to_text(fill),
              fill_with(R"("agent_id":"agent-7")", R"("agent_id":null)"));
  }
  // This member is followed by another one, so the trailing comma goes with it to keep the text
  // valid JSON.
  const Fill maker = read<Fill>(fill_with(R"("client_rfq_id":"mine-1",)", ""));
  EXPECT_FALSE(maker.client_rfq_id.has_value());
  EXPECT_EQ(util::json::to_text(maker),
            fill_with(R"("client_rfq_id":"mine-1")", R"("client_rfq_id":null)"));
}

TEST(FillTest, ReadsWhatOnlyTheSchemaRefuses) {
  // An unknown key from an old checkpoint, another kind, a negative fee.
  const Fill fill =
      read<Fill>(fill_with(R"("kind":"custom",)", R"("kind":"standard","quote_id":"q-9",)"));
  EXPECT_EQ(fill.kind, "standard");
  // The expected text has the other kind but no quote_id: an unknown key is accepted and then lost
  // on rewriting.
  EXPECT_EQ(util::json::to_text(fill), fill_with(R"("kind":"custom")", R"("kind":"standard")"));

  const Fill negative = read<Fill>(fill_with(R"("fee":0)", R"("fee":-1)"));
  // The reader takes any i64 here, and the sign survives the round trip.
  EXPECT_EQ(negative.fee, -1);
  EXPECT_EQ(util::json::to_text(negative), fill_with(R"("fee":0)", R"("fee":-1)"));
}

TEST(FillTest, RefusesWhatIsNotAFill) {
  // Numbers are judged by how they are written: 1.767225e12 is whole, yet refused as floating
  // point. 9223372036854775808 is one above the largest i64, so it is an invalid value and not an
  // invalid type. With fee and kind both gone, kind is the one reported. An array is refused
  // outright, as Fill has no positional form, unlike Contract.
  const std::pair<std::string, std::string> cases[] = {
      {fill_with(R"("fee":0)", R"("fee":0,"fee":0)"), "duplicate field `fee`"},
      {without({"premium_usd"}), "missing field `premium_usd`"},
      {without({"fee", "kind"}), "missing field `kind`"},
      {fill_with(R"("fee":0)", R"("fee":1.5)"),
       "fee: invalid type: floating point `1.5`, expected i64"},
      {fill_with(R"("fee":0)", R"("fee":"0")"), "fee: invalid type: string \"0\", expected i64"},
      {fill_with(R"("fee":0)", R"("fee":9223372036854775808)"),
       "fee: invalid value: integer `9223372036854775808`, expected i64"},
      {fill_with(R"("filled_at":1767225000000)", R"("filled_at":1.767225e12)"),
       "filled_at: invalid type: floating point `1767225000000.0`, expected i64"},
      {fill_with(R"("side":"buy")", R"("side":"Buy")"),
       "side: unknown variant `Buy`, expected `buy` or `sell`"},
      {fill_with(R"("agent_id":"agent-7")", R"("agent_id":7)"),
       "agent_id: invalid type: integer `7`, expected a string"},
      {fill_with(R"("premium_usd":"3.25")", R"("premium_usd":3.25)"),
       "premium_usd: invalid type: floating point `3.25`, expected a string"},
      {fill_with(R"(,"seller_max_loss_usd":"21.75")", ""),
       "losses: missing field `seller_max_loss_usd`"},
      {fill_with(R"("bound_kind":"conservative")", R"("bound_kind":null)"),
       "contract.computed.bound_kind: invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected struct Fill"},
      {R"("f-1")", "invalid type: string \"f-1\", expected struct Fill"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Fill>(input), error) << input;
}

TEST(FillTest, EqualityComparesEveryField) {
  // Each copy below differs from this fill in one member, so an equality that skipped that member
  // would fail on its own line.
  const Fill fill = read<Fill>(fixture::kFill);
  Fill later = fill;
  later.filled_at += 1;
  Fill no_agent = fill;
  no_agent.agent_id.reset();
  Fill premium = fill;
  premium.premium_usd = "3.26";
  Fill size = fill;
  // The change sits two levels down, so equality must reach through contract into structure.
  size.contract.structure.size = "2.0";
  EXPECT_EQ(fill, read<Fill>(fixture::kFill));
  EXPECT_NE(fill, later);
  EXPECT_NE(fill, no_agent);
  EXPECT_NE(fill, premium);
  EXPECT_NE(fill, size);
}

TEST(FillTest, AMapOfFillsKeepsTheLastOfARepeatedKey) {
  using Fills = std::map<std::string, Fill>;
  // Differs from kFill in the fee alone, so a fee of 5 shows that the second entry won.
  const std::string later = fill_with(R"("fee":0)", R"("fee":5)");
  // A repeated map key is accepted, whereas a repeated member inside one fill is refused as a
  // duplicate field.
  const Fills fills = read<Fills>(R"({"f-1":)" + fixture::kFill + R"(,"f-1":)" + later + "}");
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills.at("f-1").fee, 5);
  // The map key takes the place of a field name in the error path.
  EXPECT_EQ(refusal<Fills>(R"({"a":)" + fixture::kFill + R"(,"b":{}})"), "b: missing field `kind`");
  EXPECT_EQ(read<std::optional<Fill>>("null"), std::nullopt);
}

}  // namespace
}  // namespace exchange::custom
