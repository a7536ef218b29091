/*
 * Checks how a quote outcome is read from JSON and written back, both by the plain decoder and
 * behind the schema. The cases start from one fixture, edit a copy where needed, and compare exact
 * text and exact errors, so member order and wording are part of what is tested.
 */
#include "exchange/custom/quote_outcome.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

TEST(QuoteOutcomeWriting, EveryMemberInOrderAndBack) {
  const auto outcome = schema::decode<QuoteOutcome>(
      "custom_quote_outcome", fixtures::load("ws_custom_quote_outcome_won"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->outcome, QuoteStatus::won);
  const std::string text =
      R"({"rfq_id":"rfq_1","quote_id":"q_1","version":2,"outcome":"won","reason":null,)"
      R"("updated_at":1767224500000})";
  EXPECT_EQ(util::json::to_text(*outcome), text);
  // The detour through a JSON value sorts the keys, so `version` comes last here but third in the
  // direct text.
  EXPECT_EQ(util::json::dump(util::json::to_value(*outcome)),
            R"({"outcome":"won","quote_id":"q_1","reason":null,"rfq_id":"rfq_1",)"
            R"("updated_at":1767224500000,"version":2})");
  EXPECT_EQ(util::json::decode_text<QuoteOutcome>(text), *outcome);
}

TEST(QuoteOutcomeReading, AVersionIsNeverMadeUp) {
  nlohmann::json value = fixtures::load("ws_custom_quote_outcome_won");
  value.erase("version");
  // The plain decoder names the missing member, while schema::decode answers the same value with
  // one general sentence.
  EXPECT_EQ(util::json::decode<QuoteOutcome>(value).error(), "missing field `version`");
  EXPECT_EQ(schema::decode<QuoteOutcome>("custom_quote_outcome", value).error(),
            "Exchange sent an invalid custom message");
}

TEST(QuoteOutcomeReading, ReasonNullOrMissingIsNone) {
  nlohmann::json value = fixtures::load("ws_custom_quote_outcome_won");
  value.erase("reason");
  const auto outcome = util::json::decode<QuoteOutcome>(value);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->reason.has_value());
}

}  // namespace
}  // namespace exchange::custom
