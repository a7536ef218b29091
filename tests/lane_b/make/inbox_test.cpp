/*
 * Pins the JSON form of an inbox item and the helpers that work on collections of items. Item text
 * built around one shared offer is decoded into the typed item, then compared with the exact text
 * written back or the exact sentence of a refusal. Later tests build items and quotes in memory to
 * exercise the slot rule, the publication pairs, the lookup, the stored map and the request token.
 * No session or exchange is involved.
 */
#include "lane_b/make/types/inbox.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::types {
namespace {

using util::json::decode_text;
using util::json::to_text;

// The offer text is spliced unchanged into both the input and the expected output, so the fixture
// has to produce it exactly as the writer does, member order and spacing included.
const std::string kOffer = fixture::offer_text(1'767'225'600'000, "[" + fixture::kBtc + "]",
                                               "[" + fixture::kDigital + "]");

// Holds the seven members that must be present. `extra` lands just before the closing brace and so
// has to start with its own comma; repeating a member there is how a duplicate is made. The id
// goes in unescaped.
std::string item_text(const std::string& rfq_id, const std::string& extra = "") {
  return R"({"requestToken":"","rfqId":")" + rfq_id + R"(","offer":)" + kOffer +
         R"(,"status":"received","matchingSubscriptionIds":[],"modeChoiceRequired":false,)"
         R"("seenCount":1)" + extra + "}";
}

TEST(InboxItem, SevenRequiredMembersReadAndAllThirteenAreWritten) {
  auto item = decode_text<InboxItem>(item_text("r1"));
  ASSERT_TRUE(item) << item.error();
  // Members left out read as empty optionals but are written back as explicit nulls, so a round
  // trip does not reproduce the shorter input.
  EXPECT_FALSE(item->quote_review || item->selected_subscription_id || item->mode ||
               item->draft_quote || item->quote || item->reason || item->selection_revision);
  EXPECT_EQ(to_text(*item),
            R"({"requestToken":"","quoteReview":null,"rfqId":"r1","offer":)" + kOffer +
                R"(,"status":"received","matchingSubscriptionIds":[],"selectedSubscriptionId":null,)"
                R"("mode":null,"modeChoiceRequired":false,"draftQuote":null,"quote":null,)"
                R"("reason":null,"seenCount":1})");
  // The in-memory selection revision never travels.
  item->selection_revision = 5;
  EXPECT_EQ(decode_text<InboxItem>(to_text(*item)).value().selection_revision, std::nullopt);
  EXPECT_EQ(decode_text<InboxItem>(item_text("r1", R"(,"quoteReview":null)")).value().quote_review,
            std::nullopt);
}

TEST(InboxItem, RefusesWhatWouldCorruptTheInbox) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The object stays open and lacks `status`, so the case that appends just a brace gets the
  // missing field error and the others finish it themselves.
  const std::string quote_head = R"({"quoteId":"q","version":1,"premiumUsd":"1.5","validUntil":5,"bands":[])";
  // A fault inside a member is reported with its path in front, as in `quote.acceptedPending`,
  // while an unknown, duplicate or missing member of the item itself has no prefix. The replace
  // lengths count the quotes: "received" is 10 characters and "seenCount":1 is 13, so changing
  // either in the item text needs a new count.
  const Case cases[] = {
      {item_text("r1", R"(,"note":1)"),
       "unknown field `note`, expected one of `requestToken`, `quoteReview`, `rfqId`, `offer`, "
       "`status`, `matchingSubscriptionIds`, `selectedSubscriptionId`, `mode`, "
       "`modeChoiceRequired`, `draftQuote`, `quote`, `reason`, `seenCount`"},
      {item_text("r1", R"(,"seenCount":2)"), "duplicate field `seenCount`"},
      {R"({"requestToken":"","rfqId":"r1"})", "missing field `offer`"},
      {item_text("r1", R"(,"reason":5)"), "reason: invalid type: integer `5`, expected a string"},
      {item_text("r1").replace(item_text("r1").find("\"received\""), 10, "\"Received\""),
       "status: unknown variant `Received`, expected one of `received`, `needsChoice`, "
       "`awaitingRequestApproval`, `awaitingQuoteApproval`, `pricing`, `live`, `declined`, "
       "`closed`, `restored`"},
      {item_text("r1").replace(item_text("r1").find("\"seenCount\":1"), 13, "\"seenCount\":1.5"),
       "seenCount: invalid type: floating point `1.5`, expected u64"},
      {item_text("r1", R"(,"quote":)" + quote_head + "}"), "quote: missing field `status`"},
      {item_text("r1", R"(,"quote":)" + quote_head + R"(,"status":"live","acceptedPending":null})"),
       "quote.acceptedPending: invalid type: null, expected a boolean"},
      {item_text("r1", R"(,"quote":)" + quote_head + R"(,"status":"live","x":1})"),
       "quote: unknown field `x`, expected one of `acceptedPending`, `publishedAt`, `quoteId`, "
       "`version`, `premiumUsd`, `validUntil`, `bands`, `status`"},
      {item_text("r1", R"(,"quote":{"quoteId":"q","version":1,"premiumUsd":"1.0000001",)"
                       R"("validUntil":5,"bands":[],"status":"live"})"),
       ""},  // the money reader's own words: it never rounds
  };
  for (const auto& c : cases) {
    auto read = decode_text<InboxItem>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(read.error(), c.message) << c.text;
    }
  }
  // An extra member inside the embedded offer is skipped.
  std::string offer_extra = item_text("r1");
  // A replaced length of 0 makes this an insertion in front of `side`. Unknown members are refused
  // in the item and its quote but tolerated in the offer.
  offer_extra.replace(offer_extra.find(R"("side")"), 0, R"("future":1,)");
  EXPECT_TRUE(decode_text<InboxItem>(offer_extra).has_value());
}

TEST(InboxItem, QuoteDefaults) {
  auto quote = decode_text<MakeQuote>(
      R"({"quoteId":"q","version":1,"premiumUsd":"12.5","validUntil":5,"bands":[],"status":"live"})");
  ASSERT_TRUE(quote) << quote.error();
  EXPECT_FALSE(quote->accepted_pending);
  EXPECT_EQ(quote->published_at, std::nullopt);
  // Unlike the absent optionals, a missing `acceptedPending` becomes false and is written so. The
  // premium is written with six decimals, 12.5 as 12.500000.
  EXPECT_EQ(to_text(*quote),
            R"({"acceptedPending":false,"publishedAt":null,"quoteId":"q","version":1,)"
            R"("premiumUsd":"12.500000","validUntil":5,"bands":[],"status":"live"})");
}

MakeQuote quote(std::string status, bool accepted_pending, std::int64_t valid_until) {
  MakeQuote q;
  // The id is built before the next line moves `status` away; swapped, it could lose its suffix.
  q.quote_id = "q-" + status;
  q.status = std::move(status);
  q.accepted_pending = accepted_pending;
  q.valid_until = valid_until;
  return q;
}

// A live quote holds its slot strictly while `valid_until` is later than now: with now at 1000,
// 1000 has lapsed and 1001 still holds. A pending acceptance keeps a live or unknown quote's slot
// past expiry, here 900, but does not revive a won one. Status text is compared with its case.
TEST(InboxItem, LiveQuoteSlotRule) {
  constexpr std::int64_t now = 1'000;
  struct Case {
    const char* name;
    std::optional<MakeQuote> quote;
    bool holds;
  };
  const Case cases[] = {
      {"no quote", std::nullopt, false},
      {"live, valid until now", quote("live", false, now), false},
      {"live, valid until now + 1", quote("live", false, now + 1), true},
      {"unknown, accepted pending, expired", quote("unknown", true, now - 100), true},
      {"live, accepted pending, expired", quote("live", true, now - 100), true},
      {"Live in another case", quote("Live", false, now + 1), false},
      {"won", quote("won", true, now + 1), false},
      {"expired", quote("expired", false, now + 1), false},
      {"withdrawn", quote("withdrawn", false, now + 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_slot(c.quote, now), c.holds) << c.name;
}

InboxItem item(std::string rfq_id, InboxStatus status, std::optional<MakeQuote> q) {
  InboxItem i;
  i.rfq_id = std::move(rfq_id);
  i.status = status;
  i.quote = std::move(q);
  return i;
}

TEST(InboxItem, PublishedQuotesAndLookup) {
  const std::vector<InboxItem> inbox = {
      item("a", InboxStatus::closed, quote("live", false, 5)),
      item("b", InboxStatus::restored, quote("live", false, 5)),
      item("c", InboxStatus::restored, quote("unknown", false, 5)),
      item("d", InboxStatus::live, std::nullopt),
      item("e", InboxStatus::live, quote("live", false, 5)),
  };
  // The closed item drops out despite its live quote, and the unknown and missing quotes give
  // nothing. Results keep the inbox order, so b comes before e.
  const auto pairs = capacity::publication_ids(inbox);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("b"), std::string("q-live")));
  EXPECT_EQ(pairs[1].first, "e");

  const std::vector<InboxItem> cases = {item("RFQ-1", InboxStatus::received, std::nullopt),
                                        item("rfq-1", InboxStatus::received, std::nullopt)};
  EXPECT_EQ(find_item(cases, "rfq-1"), &cases[1]);
  EXPECT_EQ(find_item(cases, "Rfq-1"), nullptr);
  EXPECT_EQ(find_item({}, "x"), nullptr);
}

TEST(InboxItem, StoreFormIsOrderedDeterministicAndRefusesARepeatedId) {
  Inbox inbox;
  inbox["r2"] = decode_text<InboxItem>(item_text("r2")).value();
  inbox["r10"] = decode_text<InboxItem>(item_text("r10")).value();
  const std::string text = inbox_to_text(inbox);
  // Ids sort as text, not as numbers: `r10` precedes `r2` because 1 sorts before 2, although `r2`
  // was inserted first.
  EXPECT_EQ(text.find(R"({"r10":)"), 0u);
  EXPECT_LT(text.find(R"("r10":)"), text.find(R"("r2":)"));
  EXPECT_EQ(inbox_to_text(inbox), text);
  EXPECT_EQ(inbox_from_text(text).value(), inbox);

  // Written by hand because the inbox map cannot hold a repeated key. Taking either copy would
  // silently lose the other item.
  const std::string twice = R"({"r1":)" + item_text("r1") + R"(,"r1":)" + item_text("r1") + "}";
  EXPECT_EQ(inbox_from_text(twice).error(), "duplicate key `r1`");
  EXPECT_EQ(inbox_from_text(R"({"r1":5})").error(), "r1: invalid type: integer `5`, expected struct InboxItem");
}

TEST(InboxItem, RequestTokenUsesAscendingKeysAtEveryDepth) {
  const auto offer = decode_text<exchange::custom::Offer>(kOffer).value();
  const std::string token =
      request_token(std::nullopt, 4, {"s1", "s2"}, HandlingMode::approveQuotes, offer);
  // The default nlohmann object is a sorted map, so parsing and dumping the offer orders its
  // members at each depth. An absent choice is hashed as null, not left out.
  const std::string expected_text =
      R"({"choice":null,"configurationRevision":4,"matches":["s1","s2"],"mode":"approveQuotes",)"
      R"("offer":)" + util::json::dump(nlohmann::json::parse(kOffer)) + "}";
  EXPECT_EQ(token, util::sha256::hex(expected_text));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(request_token(std::string("s1"), 4, {"s1", "s2"}, HandlingMode::approveQuotes, offer),
            token);
  EXPECT_NE(request_token(std::nullopt, 5, {"s1", "s2"}, HandlingMode::approveQuotes, offer), token);
}

}  // namespace
}  // namespace lane_b::make::types
