/*
 * Exercises a settlement in two stages: its JSON form, and the check that it belongs to a given
 * fill. The first tests read the fixture, partly after altering it as ordered JSON, and compare
 * the rewritten text or the refusal. The later ones take fills and settlements from Book, change
 * one side and ask matching_settlement whether the two still agree. The identifiers, side, role
 * and contract terms have to be equal, while amounts and outcome may differ.
 */
#include "exchange/custom/settlement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "exchange/custom/records.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

// kSettlement made void: the ETH candle was missing, the lock and nothing else is paid back.
std::string void_settlement(bool with_payoff_key) {
  // ordered_json keeps the key order, and assigning to an existing key leaves it in place, so the
  // dump can be compared byte for byte with what the writer produces.
  auto value = nlohmann::ordered_json::parse(fixture::kSettlement);
  value["assets"][1]["path"] = "void";
  value["assets"][1]["candle"] = nullptr;
  if (with_payoff_key) {
    value["payoff_usd"] = nullptr;
  } else {
    // A settlement without the key must read the same as one where it is null.
    value.erase("payoff_usd");
  }
  value["payout"] = 3250000;
  value["outcome"] = "no_result";
  return value.dump();
}

TEST(SettlementTest, WritesItsThirteenKeysInOrderAndReadsBackEqual) {
  const Settlement settlement = read<Settlement>(fixture::kSettlement);
  EXPECT_EQ(settlement.contract, read<Contract>(fixture::kContract));
  ASSERT_EQ(settlement.assets.size(), 2u);
  EXPECT_EQ(settlement.assets[0].candle->close, "104250.50");
  EXPECT_EQ(settlement.payoff_usd, "17");
  // Here the payout is payoff_usd counted in millionths: 17 becomes 17000000.
  EXPECT_EQ(settlement.payout, 17000000);
  EXPECT_EQ(util::json::to_text(settlement), fixture::kSettlement);
  EXPECT_EQ(read<Settlement>(util::json::to_text(settlement)), settlement);
  EXPECT_EQ(util::json::decode<Settlement>(util::json::to_value(settlement)).value(), settlement);
}

TEST(SettlementTest, AVoidSettlementWritesItsPayoffAsNull) {
  const Settlement from_null = read<Settlement>(void_settlement(true));
  const Settlement from_missing = read<Settlement>(void_settlement(false));
  EXPECT_FALSE(from_null.payoff_usd.has_value());
  EXPECT_FALSE(from_null.assets[1].candle.has_value());
  EXPECT_EQ(from_missing, from_null);
  // The text with null is expected although this input lacked the key, so a rewrite puts the key
  // back in its place.
  EXPECT_EQ(util::json::to_text(from_missing), void_settlement(true));
}

TEST(SettlementTest, AnUnknownKeyIsDroppedOnRewrite) {
  auto value = nlohmann::ordered_json::parse(fixture::kSettlement);
  // Reading accepts the extra key but keeps nothing of it, so it is gone after one read and
  // rewrite.
  value["audit"] = {{"by", "exchange"}};
  const Settlement settlement = read<Settlement>(value.dump());
  EXPECT_EQ(util::json::to_text(settlement), fixture::kSettlement);
}

TEST(SettlementTest, RefusesWhatIsNotASettlement) {
  const auto changed = [](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto value = nlohmann::ordered_json::parse(fixture::kSettlement);
    change(value);
    return value.dump();
  };
  std::string twice = fixture::kSettlement;
  // Done on the text because a JSON object value cannot hold the same key twice. The closing quote
  // and colon in the search keep it from stopping at payout_usd.
  twice.insert(twice.find(R"("payout":)"), R"("payout":1,)");
  const std::pair<std::string, std::string> cases[] = {
      {changed([](auto& v) { v["payout"] = "17000000"; }),
       "payout: invalid type: string \"17000000\", expected i64"},
      {changed([](auto& v) { v["settled_at"] = 1.5; }),
       "settled_at: invalid type: floating point `1.5`, expected i64"},
      {changed([](auto& v) { v.erase("outcome"); }), "missing field `outcome`"},
      {changed([](auto& v) {
         // Two keys are gone, yet the refusal names assets alone.
         v.erase("fee_refund");
         v.erase("assets");
       }),
       "missing field `assets`"},
      {changed([](auto& v) { v["assets"][0]["candle"].erase("close"); }),
       "assets[0].candle: missing field `close`"},
      {changed([](auto& v) { v["side"] = "short"; }),
       "side: unknown variant `short`, expected `buy` or `sell`"},
      {twice, "duplicate field `payout`"},
      {"[]", "invalid type: sequence, expected struct Settlement"},
  };
  // The last case shows that an array is refused as a type for a settlement, unlike for its asset
  // rows, which can be read by position.
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Settlement>(input), error) << input;
}

// ---- matching with fills ----

// The account holds two fills on the same terms: its request's fill f-1 (it bought) and a maker
// fill f-2 on another request (it sold). Each settlement must pay its own fill and no other.
struct Book {
  // Members are initialised in declaration order, and the lambdas of sold and of_sold read bought
  // and of_bought. Each copy must therefore stay declared after the member it starts from.
  Fill bought = read<Fill>(fixture::kFill);
  Fill sold = [this] {
    Fill fill = bought;
    fill.fill_id = "f-2";
    fill.rfq_id = "r-2";
    fill.client_rfq_id.reset();
    fill.contract_id = "c-2";
    fill.role = "maker";
    fill.side = Side::sell;
    fill.fee = 32500;
    return fill;
  }();
  Settlement of_bought = read<Settlement>(fixture::kSettlement);
  Settlement of_sold = [this] {
    Settlement settlement = of_bought;
    settlement.fill_id = "f-2";
    settlement.rfq_id = "r-2";
    settlement.contract_id = "c-2";
    settlement.role = "maker";
    settlement.side = Side::sell;
    // The two payouts share out the contract's payout bound of 25: 17000000 goes to the buyer and
    // 8000000 to the seller.
    settlement.payout = 8000000;
    return settlement;
  }();
};

constexpr const char* kMismatch = "Custom settlement did not match immutable fill";

// Turns success into the word "match", so both results compare as plain text and a failed test
// prints the sentence it got.
std::string match(const Fill& fill, const Settlement& settlement) {
  const auto matched = matching_settlement(fill, settlement);
  return matched ? std::string("match") : matched.error();
}

TEST(MatchingSettlementTest, EachSettlementMatchesItsOwnFillOnly) {
  const Book book;
  EXPECT_EQ(match(book.bought, book.of_bought), "match");
  EXPECT_EQ(match(book.sold, book.of_sold), "match");
  EXPECT_EQ(match(book.sold, book.of_bought), kMismatch);
  EXPECT_EQ(match(book.bought, book.of_sold), kMismatch);
}

struct MatchCase {
  std::string name;
  // Applied to a fresh copy of the settlement that matches the bought fill, so a case shows the
  // effect of its own change.
  std::function<void(Settlement&)> change;
  bool matches;
};

TEST(MatchingSettlementTest, ComparesTheImmutableTermsExactly) {
  const Book book;
  const MatchCase cases[] = {
      // Any one term of the other fill makes it another fill's settlement.
      {"fill id of the other fill", [](Settlement& s) { s.fill_id = "f-2"; }, false},
      {"rfq id of the other fill", [](Settlement& s) { s.rfq_id = "r-2"; }, false},
      {"contract id of the other fill", [](Settlement& s) { s.contract_id = "c-2"; }, false},
      {"side of the other fill", [](Settlement& s) { s.side = Side::sell; }, false},
      {"role of the other fill", [](Settlement& s) { s.role = "maker"; }, false},
      // Texts compare byte for byte.
      {"role capitalised", [](Settlement& s) { s.role = "Requester"; }, false},
      {"fill id with a space", [](Settlement& s) { s.fill_id = "f-1 "; }, false},
      {"size 2.0 for 2", [](Settlement& s) { s.contract.structure.size = "2.0"; }, false},
      {"expiry a minute later", [](Settlement& s) { s.contract.structure.expiry += 60000; }, false},
      {"asset rows swapped",
       [](Settlement& s) {
         std::swap(s.contract.structure.assets[0], s.contract.structure.assets[1]);
       },
       false},
      {"another source",
       [](Settlement& s) { s.contract.structure.assets[0].source = "binance-spot"; }, false},
      {"payout bound 25.0 for 25",
       [](Settlement& s) { s.contract.computed.max_payout_usd = "25.0"; }, false},
      {"a breakpoint less",
       [](Settlement& s) { s.contract.computed.breakpoints[0].prices.pop_back(); }, false},
      {"block payout 2.5 for 2.50",
       [](Settlement& s) {
         // std::get throws if the second summand is not a Condition, so this case depends on the
         // order of the fixture's payoff.
         std::get<Condition>(s.contract.structure.payoff.sum[1]).payout_usd = "2.5";
       },
       false},
      // The settlement's own outcome is not compared.
      {"another kind", [](Settlement& s) { s.kind = "standard"; }, true},
      {"void outcome",
       [](Settlement& s) {
         // All of these changes together still match: the result of a settlement, even with its
         // asset rows gone, has no say in which fill it is for.
         s.outcome = "no_result";
         s.payoff_usd.reset();
         s.payout = 3250000;
         s.fee_refund = 1;
         s.settled_at = 0;
         s.assets.clear();
       },
       true},
  };
  for (const auto& c : cases) {
    Settlement settlement = book.of_bought;
    c.change(settlement);
    EXPECT_EQ(match(book.bought, settlement), c.matches ? "match" : kMismatch) << c.name;
  }
}

TEST(MatchingSettlementTest, RefusesAFillFiledUnderAnotherFillsId) {
  // A checkpoint whose map holds the sold fill under the bought fill's id: looking the fill up by
  // the settlement's id finds the wrong fill, and the match refuses to pay it.
  const Book book;
  // Reading does not compare a map key with the fill_id inside, so the swapped records load and it
  // is the match that notices.
  const Records records = read<Records>(R"({"fills":{"f-1":)" + util::json::to_text(book.sold) +
                                        R"(,"f-2":)" + util::json::to_text(book.bought) + "}}");
  EXPECT_EQ(match(records.fills.at(book.of_bought.fill_id), book.of_bought), kMismatch);
  EXPECT_EQ(match(records.fills.at(book.of_sold.fill_id), book.of_sold), kMismatch);
}

TEST(MatchingSettlementTest, IgnoresTheFillsOwnAmountsAndIdentifiers) {
  const Book book;
  Fill fill = book.bought;
  // The kind is ignored on the fill's side just as it is on the settlement's side above, so two
  // records that differ in it still match.
  fill.kind = "other";
  fill.client_rfq_id.reset();
  fill.premium_usd = "9";
  fill.losses = Losses{"9", "16"};
  fill.fee = 7;
  fill.filled_at = 1;
  fill.agent_id.reset();
  EXPECT_EQ(match(fill, book.of_bought), "match");
}

}  // namespace
}  // namespace exchange::custom
