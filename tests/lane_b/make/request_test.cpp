/*
 * Pins the JSON form of a request in both directions: what read_request accepts, what to_text and
 * to_value write back, and the exact sentence returned for a refusal. The table of written actions
 * drives the round trip, and its rows have to stand in the order of the Input variant's
 * alternatives because they are matched by index. Other cases read looser spellings and expect the
 * one written form, and a table of request and message pairs covers refusals. Text is parsed by
 * nlohmann::json first, whose objects keep their keys sorted, so the order of members in the text
 * is gone before read_request sees it.
 */
#include "lane_b/make/types/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::types {
namespace {

using nlohmann::json;

// Every action in its written form; the first member after "action" is "expectedRevision".
const std::string kActions[] = {
    R"({"action":"snapshot"})",
    R"({"action":"reset","expectedRevision":3})",
    R"({"action":"stageSubscription","expectedRevision":3,"id":null,"draft":)" + fixture::kDraft + "}",
    R"({"action":"applySubscription","expectedRevision":3,"draftVersion":9,"id":"s1"})",
    R"({"action":"disableSubscription","expectedRevision":3,"subscriptionVersion":9,"id":"s1"})",
    R"({"action":"archiveSubscription","expectedRevision":3,"id":"s1"})",
    R"({"action":"describeSubscription","expectedRevision":3,"id":"s1","text":"only BTC"})",
    R"({"action":"chooseSubscription","expectedRevision":3,"rfqId":"r1","subscriptionId":"s1"})",
    R"({"action":"approveRequest","expectedRevision":3,"requestToken":"t","rfqId":"r1"})",
    R"({"action":"stageQuote","expectedRevision":3,"rfqId":"r1","requestToken":"t"})",
    R"({"action":"reviewQuote","expectedRevision":3,"rfqId":"r1","draftRevision":4})",
    R"({"action":"approveQuote","expectedRevision":3,"rfqId":"r1","reviewToken":"k"})",
    R"({"action":"decline","expectedRevision":3,"rfqId":"r1"})",
    R"({"action":"withdraw","expectedRevision":3,"rfqId":"r1","quoteVersion":2})",
    R"({"action":"validatePolicy","expectedRevision":3,"json":"{\"a\":1}"})",
    R"({"action":"stagePolicy","expectedRevision":3,"json":"{}"})",
    R"({"action":"applyPolicy","expectedRevision":3,"draftVersion":5})",
    R"({"action":"describePolicy","expectedRevision":3,"text":"tight spreads"})",
    R"({"action":"setRecalibrationBounds","expectedRevision":3,"json":"[]"})",
    R"({"action":"stageSettings","expectedRevision":3,"settings":)" + fixture::kSettings + "}",
    R"({"action":"discardSettings","expectedRevision":3,"draftVersion":6})",
    R"({"action":"discardSubscriptionDraft","expectedRevision":3,"id":"s1","draftVersion":6})",
    R"({"action":"applySettings","expectedRevision":3,"draftVersion":6})",
    R"({"action":"setGlobalMode","expectedRevision":3,"mode":"automatic"})",
    R"({"action":"setSubscriptionOverride","expectedRevision":3,"id":"s1","mode":null})",
    R"({"action":"setLimits","expectedRevision":3,"limits":{"maxLiveQuotes":4,"allowedAssets":[],)"
    R"("perRfqBps":1,"aggregateBps":2,"maxSize":"0.5","minExpiryMs":900000,"maxExpiryMs":900000}})",
    R"({"action":"setConcurrency","expectedRevision":3,"capacity":4})",
    R"({"action":"setCalculationBudget","expectedRevision":3,"memoryMb":64})",
    R"({"action":"prepareCalculation","expectedRevision":3})",
    R"({"action":"reviewConfiguration","expectedRevision":3})",
    R"({"action":"reviewGoLive","expectedRevision":3})",
    R"({"action":"goLive","expectedRevision":3,"reviewToken":"k"})",
    R"({"action":"resume","expectedRevision":3})",
};

// Wraps an input's text in a request for account "acct" and reads it. A refusal is recorded as a
// non-fatal failure and an empty Request is returned, so a loop over many inputs goes on and
// reports the other rows that fail too.
Request request_of(const std::string& input_text) {
  auto read = read_request(json{{"accountId", "acct"}, {"input", json::parse(input_text)}});
  EXPECT_TRUE(read.has_value()) << input_text << ": " << (read ? "" : read.error());
  return read.value_or(Request{});
}

// Each row is read, written back and compared byte for byte, so a row has to look exactly as
// to_text writes it: no spaces, members in declaration order, and null for an optional member
// without a value.
TEST(MakeRequest, EveryActionReadsAndWritesBackTheSameBytes) {
  // Fails the build when an alternative is added to or removed from Input. This number, the 33
  // below, the rows of kActions and the list of names in the refusal test then have to change
  // together.
  static_assert(std::variant_size_v<Input> == 33);
  // A missing row would shift each later row by one and fail all their index checks, so a table of
  // the wrong length ends the test here.
  ASSERT_EQ(std::size(kActions), 33u);
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    const Request request = request_of(kActions[i]);
    EXPECT_EQ(request.account_id, "acct");
    // Ties the row to its alternative: "reset" is row 1 and must read as index 1. Two rows swapped
    // in the table would still round-trip, and only this check would notice.
    EXPECT_EQ(request.input.index(), i) << kActions[i];
    // The text follows declaration order, not key order: applySubscription is written as
    // expectedRevision, draftVersion, id, while a dump of the sorted json object would put
    // draftVersion first.
    EXPECT_EQ(to_text(request.input), kActions[i]);
    // The in-memory form holds the same members, keys by name.
    EXPECT_EQ(to_value(request.input), json::parse(kActions[i]));
    EXPECT_EQ(action_name(request.input),
              json::parse(kActions[i])["action"].get<std::string>());
    // Row 0, the snapshot, is the one action without a base revision and must give nullopt. The
    // other rows carry 3, so a new row has to use 3 as well.
    EXPECT_EQ(expected_revision(request.input),
              i == 0 ? std::nullopt : std::optional<std::uint64_t>(3));
  }
}

// Different spellings of a request have to end in the same canonical text, so each case compares
// what to_text writes after reading, not the text that was given.
TEST(MakeRequest, AcceptsOtherMemberOrdersAbsentOptionalsAndArrayForms) {
  // ASSERT_TRUE returns from this lambda only, so one refused spelling does not keep the later
  // ones from being checked. The requests passed in have to name account "a".
  const auto same = [](const json& request, const std::string& written_input) {
    auto read = read_request(request);
    ASSERT_TRUE(read.has_value()) << request.dump() << ": " << (read ? "" : read.error());
    EXPECT_EQ(read->account_id, "a");
    EXPECT_EQ(to_text(read->input), written_input);
  };
  same(json::parse(R"({"input":{"action":"snapshot"},"accountId":"a"})"), R"({"action":"snapshot"})");
  // The array form gives the request's members by position, the account first and the input
  // second.
  same(json::parse(R"(["a",{"action":"snapshot"}])"), R"({"action":"snapshot"})");
  // In an input's array form the tag takes the first place and the members follow in declaration
  // order, so the 7 lands in expectedRevision.
  same(json::parse(R"({"accountId":"a","input":["reset",7]})"),
       R"({"action":"reset","expectedRevision":7})");
  // The id is left out here. It reads as no value and is written as null in its declared place,
  // between expectedRevision and draft.
  same(json::parse(R"({"accountId":"a","input":{"draft":)" + fixture::kDraft +
                   R"(,"expectedRevision":1,"action":"stageSubscription"}})"),
       R"({"action":"stageSubscription","expectedRevision":1,"id":null,"draft":)" +
           fixture::kDraft + "}");
  // An absent mode here and an explicit null in the next case read alike, and both are written as
  // null.
  same(json::parse(R"({"accountId":"a","input":{"action":"setSubscriptionOverride","expectedRevision":1,"id":"s"}})"),
       R"({"action":"setSubscriptionOverride","expectedRevision":1,"id":"s","mode":null})");
  same(json::parse(R"({"accountId":"a","input":["setSubscriptionOverride",1,"s",null]})"),
       R"({"action":"setSubscriptionOverride","expectedRevision":1,"id":"s","mode":null})");
}

// Checks the whole message of each refusal, since a request with several faults has to report one
// particular fault, in fixed wording.
TEST(MakeRequest, RefusesWithTheExactTexts) {
  // The names stand in the order of the variant, the same as in kActions, and the message for an
  // unknown action repeats the full list.
  const std::string all_actions =
      "`snapshot`, `reset`, `stageSubscription`, `applySubscription`, `disableSubscription`, "
      "`archiveSubscription`, `describeSubscription`, `chooseSubscription`, `approveRequest`, "
      "`stageQuote`, `reviewQuote`, `approveQuote`, `decline`, `withdraw`, `validatePolicy`, "
      "`stagePolicy`, `applyPolicy`, `describePolicy`, `setRecalibrationBounds`, "
      "`stageSettings`, `discardSettings`, `discardSubscriptionDraft`, `applySettings`, "
      "`setGlobalMode`, `setSubscriptionOverride`, `setLimits`, `setConcurrency`, "
      "`setCalculationBudget`, `prepareCalculation`, `reviewConfiguration`, `reviewGoLive`, "
      "`goLive`, `resume`";
  struct Case {
    std::string request;
    std::string message;
  };
  // A bad or unknown member is reported ahead of a missing one: goLive with "token" in place of
  // "reviewToken" names the unknown field. An integer outside the range, such as -1 or 70000 for a
  // u16 (at most 65535), is an invalid value, while 1.0 or "1" is an invalid type. One expected
  // field is named alone, two are joined by "or", and three or more follow "one of". Lengths of an
  // input's array do not count the tag, so ["reset",7,8] has length 2.
  const Case cases[] = {
      // The request itself.
      {"null", "invalid type: null, expected struct Request"},
      {"true", "invalid type: boolean `true`, expected struct Request"},
      {R"("a")", "invalid type: string \"a\", expected struct Request"},
      {"{}", "missing field `accountId`"},
      {R"({"accountId":"a"})", "missing field `input`"},
      {R"({"input":{"action":"snapshot"}})", "missing field `accountId`"},
      {R"({"accountId":5,"input":{"action":"snapshot"}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"accountId":"a","input":{"action":"snapshot"},"extra":1})",
       "unknown field `extra`, expected `accountId` or `input`"},
      // Members are examined in byte order: "Zed" sorts before "accountId".
      {R"({"accountId":5,"Zed":1})", "unknown field `Zed`, expected `accountId` or `input`"},
      {R"(["a"])", "invalid length 1, expected struct Request with 2 elements"},
      {R"([])", "invalid length 0, expected struct Request with 2 elements"},
      {R"(["a",{"action":"snapshot"},1])", "invalid length 3, expected fewer elements in array"},
      {R"([5,{"action":"snapshot"}])", "invalid type: integer `5`, expected a string"},
      // The input.
      {R"({"accountId":"a","input":null})",
       "invalid type: null, expected internally tagged enum Input"},
      {R"({"accountId":"a","input":"reset"})",
       "invalid type: string \"reset\", expected internally tagged enum Input"},
      {R"({"accountId":"a","input":{}})", "missing field `action`"},
      {R"({"accountId":"a","input":{"expectedRevision":1}})", "missing field `action`"},
      {R"({"accountId":"a","input":[]})", "missing field `action`"},
      {R"({"accountId":"a","input":{"action":5}})",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"accountId":"a","input":{"action":"Snapshot"}})",
       "unknown variant `Snapshot`, expected one of " + all_actions},
      {R"({"accountId":"a","input":{"action":"reset"}})", "missing field `expectedRevision`"},
      {R"({"accountId":"a","input":{"action":"snapshot","expectedRevision":3}})",
       "unknown field `expectedRevision`, there are no fields"},
      {R"({"accountId":"a","input":{"action":"resume","expectedRevision":7,"note":1}})",
       "unknown field `note`, expected `expectedRevision`"},
      {R"({"accountId":"a","input":{"action":"goLive","expectedRevision":7,"token":"k"}})",
       "unknown field `token`, expected `expectedRevision` or `reviewToken`"},
      {R"({"accountId":"a","input":{"action":"stageSubscription","expectedRevision":1,"x":1}})",
       "unknown field `x`, expected one of `expectedRevision`, `id`, `draft`"},
      {R"({"accountId":"a","input":{"action":"reset","expectedRevision":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"accountId":"a","input":{"action":"reset","expectedRevision":1.0}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"accountId":"a","input":{"action":"reset","expectedRevision":"1"}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"accountId":"a","input":{"action":"setConcurrency","expectedRevision":1,"capacity":"4"}})",
       "invalid type: string \"4\", expected usize"},
      {R"({"accountId":"a","input":{"action":"setConcurrency","expectedRevision":1,"capacity":-4}})",
       "invalid value: integer `-4`, expected usize"},
      {R"({"accountId":"a","input":{"action":"decline","expectedRevision":1,"rfqId":7}})",
       "invalid type: integer `7`, expected a string"},
      // Required members missing: the first in declaration order is reported.
      {R"({"accountId":"a","input":{"action":"applySubscription"}})",
       "missing field `expectedRevision`"},
      {R"({"accountId":"a","input":{"action":"applySubscription","expectedRevision":1}})",
       "missing field `draftVersion`"},
      // Members are examined in byte order: "draftVersion" fails before "id".
      {R"({"accountId":"a","input":{"action":"applySubscription","id":5,"draftVersion":"x","expectedRevision":1}})",
       "invalid type: string \"x\", expected u64"},
      // Nested records with their own texts.
      {R"({"accountId":"a","input":{"action":"setGlobalMode","expectedRevision":1,"mode":"Automatic"}})",
       "unknown variant `Automatic`, expected one of `approveRequests`, `approveQuotes`, `automatic`"},
      {R"({"accountId":"a","input":{"action":"setLimits","expectedRevision":1,"limits":{"perRfqBps":70000}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"accountId":"a","input":{"action":"stageSettings","expectedRevision":1,"settings":[]}})",
       "invalid length 0, expected struct MakeSettings with 4 elements"},
      // Array forms of an input.
      {R"({"accountId":"a","input":["reset"]})",
       "invalid length 0, expected struct variant Input::Reset with 1 element"},
      {R"({"accountId":"a","input":["reset",7,8]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"accountId":"a","input":["snapshot",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"accountId":"a","input":["applySubscription",1,2]})",
       "invalid length 2, expected struct variant Input::ApplySubscription with 3 elements"},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so each case has to be valid JSON; the cases test the
    // shape of a request, not its syntax.
    auto read = read_request(json::parse(c.request));
    // Has to be fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value()) << c.request;
    EXPECT_EQ(read.error(), c.message) << c.request;
  }
}

TEST(MakeRequest, WritesOptionalMembersAsNullInDeclarationOrder) {
  const Input input = StageSubscription{1, std::nullopt, SubscriptionDraft{}};
  // The first 50 characters end with the revision 1, the comma and "id": take 6 more, and the last
  // 2 are the start of null. Cutting there keeps the default draft that follows out of the
  // comparison.
  EXPECT_EQ(to_text(input).substr(0, 58),
            R"({"action":"stageSubscription","expectedRevision":1,"id":nu)");
}

}  // namespace
}  // namespace lane_b::make::types
