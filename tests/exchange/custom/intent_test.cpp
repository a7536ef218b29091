/*
 * Reads the recorded intent and preview answers, writes them back and compares the result with the
 * payload. Two ways in are exercised: schema::decode, which checks the named schema and answers a
 * violation with one fixed sentence, and the plain util::json readers, which name the field at
 * fault. The refusal cases start from a good payload and spoil one thing, so the error can be
 * traced to that change.
 */
#include "exchange/custom/intent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom/preview.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using Keys = std::vector<std::string>;
// The same sentence covers different schema violations, so a test that expects it cannot tell
// which rule was broken.
constexpr const char* kInvalid = "Exchange sent an invalid custom message";

// Loads the payload anew on each call, so a test may edit its copy without affecting another
// comparison.
nlohmann::json answer() { return fixtures::load("http_post_custom_rfqs_intent_two_candidates"); }

TEST(IntentResponseReading, CandidatesInTheExchangesOrder) {
  const auto intent = schema::decode<IntentResponse>("custom_rfq_intent", answer());
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->now, 1767224400000);
  ASSERT_EQ(intent->candidates.size(), 2u);
  EXPECT_EQ(intent->candidates[0].side, Side::buy);
  // The first candidate has no limit and the second has one, so the payload covers both forms of
  // the optional member.
  EXPECT_FALSE(intent->candidates[0].limit_premium_usd.has_value());
  EXPECT_EQ(intent->candidates[1].limit_premium_usd, "100");
  EXPECT_EQ(intent->candidates[1].quote_window_s, 300u);
}

TEST(IntentResponseWriting, BothFormsAndBack) {
  const auto intent = schema::decode<IntentResponse>("custom_rfq_intent", answer());
  ASSERT_TRUE(intent) << intent.error();
  const std::string text = util::json::to_text(*intent);
  // The text form follows a fixed member order with now first. The comparison of values below
  // ignores key order and so checks only the content.
  EXPECT_TRUE(text.starts_with(R"({"now":1767224400000,"candidates":[{"contract":)")) << text;
  EXPECT_EQ(util::json::decode_text<IntentResponse>(text), *intent);
  EXPECT_EQ(util::json::to_value(*intent), answer());

  const std::string second = util::json::to_text(intent->candidates[1]);
  EXPECT_EQ(fixtures::keys_in_order(second),
            (Keys{"contract", "side", "quote_window_s", "limit_premium_usd", "echo"}));
  // Without a limit the key is left out rather than written as null.
  EXPECT_EQ(fixtures::keys_in_order(util::json::to_text(intent->candidates[0])),
            (Keys{"contract", "side", "quote_window_s", "echo"}));
}

TEST(IntentCandidateReading, NullLimitIsNoLimitAndIsLeftOut) {
  nlohmann::json value = answer()["candidates"][0];
  value["limit_premium_usd"] = nullptr;
  const auto candidate = util::json::decode_text<IntentCandidate>(value.dump());
  ASSERT_TRUE(candidate) << candidate.error();
  EXPECT_FALSE(candidate->limit_premium_usd.has_value());
  EXPECT_EQ(util::json::to_text(*candidate).find("limit_premium_usd"), std::string::npos);
}

TEST(IntentResponseReading, Refusals) {
  // Both an empty list and one of four are refused; the recorded answer with two passes.
  for (const std::size_t count : {0u, 4u}) {
    nlohmann::json value = answer();
    value["candidates"] = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i)
      value["candidates"].push_back(answer()["candidates"][0]);
    EXPECT_EQ(schema::decode<IntentResponse>("custom_rfq_intent", value).error(), kInvalid)
        << count;
  }
  // From here each payload breaks a single limit: a window of 601 seconds, then an echo of 4001
  // characters.
  nlohmann::json long_window = answer();
  long_window["candidates"][0]["quote_window_s"] = 601;
  EXPECT_EQ(schema::decode<IntentResponse>("custom_rfq_intent", long_window).error(), kInvalid);
  nlohmann::json long_echo = answer();
  long_echo["candidates"][0]["echo"] = std::string(4001, 'e');
  EXPECT_EQ(schema::decode<IntentResponse>("custom_rfq_intent", long_echo).error(), kInvalid);

  // Bypasses the schema to reach the reader's own message, which gives the path down to the list
  // index.
  nlohmann::json limit_number = answer();
  limit_number["candidates"][1]["limit_premium_usd"] = 100;
  EXPECT_EQ(util::json::decode<IntentResponse>(limit_number).error(),
            "candidates[1].limit_premium_usd: invalid type: integer `100`, expected a string");
  // Duplicates can be tested only from text, because a parsed JSON object keeps one value per key.
  EXPECT_EQ(util::json::decode_text<IntentResponse>(R"({"now":1,"now":2,"candidates":[]})").error(),
            "duplicate field `now`");
  EXPECT_EQ(util::json::decode_text<IntentResponse>(R"({"now":1})").error(),
            "missing field `candidates`");
}

TEST(Preview, ReadWriteAndRefusal) {
  const nlohmann::json body = fixtures::load("http_post_custom_rfqs_preview_two_assets");
  const auto preview = schema::decode<Preview>("custom_rfq_preview", body);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->contract.computed.max_payout_usd, "312.5");
  const std::string text = util::json::to_text(*preview);
  EXPECT_TRUE(text.starts_with(R"({"contract":{"structure":{"version":"structure/v1",)")) << text;
  EXPECT_EQ(util::json::decode_text<Preview>(text), *preview);
  EXPECT_EQ(util::json::to_value(*preview), body);

  nlohmann::json extra = body;
  // The schema refuses a key it does not know, even though every required member is present.
  extra["echo"] = "x";
  EXPECT_EQ(schema::decode<Preview>("custom_rfq_preview", extra).error(), kInvalid);
  EXPECT_EQ(util::json::decode_text<Preview>("{}").error(), "missing field `contract`");
}

}  // namespace
}  // namespace exchange::custom
