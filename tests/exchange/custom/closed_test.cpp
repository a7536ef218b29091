/*
 * Checks how a Closed is read, through the schema and straight from text, and how it is written in
 * declaration order or with sorted keys. Its reason may be absent, but unlike the optional members
 * of an Ack it is then written as null and not left out.
 */
#include "exchange/custom/closed.hpp"

#include <gtest/gtest.h>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

TEST(ClosedWriting, EveryMemberInOrderAndBack) {
  const auto closed = schema::decode<Closed>("custom_rfq_closed",
                                             fixtures::load("ws_custom_rfq_closed_expired"));
  ASSERT_TRUE(closed) << closed.error();
  const std::string text =
      R"({"rfq_id":"rfq_1","status":"expired","reason":{"code":"conflict","detail":)"
      R"("The quote window has closed.","rule":"window_expired"},"updated_at":1767224700000})";
  EXPECT_EQ(util::json::to_text(*closed), text);
  EXPECT_EQ(util::json::dump(util::json::to_value(*closed)),
            R"({"reason":{"code":"conflict","detail":"The quote window has closed.",)"
            R"("rule":"window_expired"},"rfq_id":"rfq_1","status":"expired",)"
            R"("updated_at":1767224700000})");
  EXPECT_EQ(util::json::decode_text<Closed>(text), *closed);
}

TEST(ClosedWriting, AbsentReasonIsWrittenAsNull) {
  // The first input gives the reason as null, while the second omits it and reverses the keys.
  // Both must print the same text.
  for (const char* input : {R"({"rfq_id":"r","status":"filled","reason":null,"updated_at":5})",
                            R"({"updated_at":5,"status":"filled","rfq_id":"r"})"}) {
    const auto closed = util::json::decode_text<Closed>(input);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(util::json::to_text(*closed),
              R"({"rfq_id":"r","status":"filled","reason":null,"updated_at":5})");
  }
}

TEST(ClosedReading, Refusals) {
  // The reason is missing here as well, but only `updated_at` is reported, because an absent
  // reason is accepted.
  EXPECT_EQ(util::json::decode_text<Closed>(R"({"rfq_id":"r","status":"filled"})").error(),
            "missing field `updated_at`");
  EXPECT_EQ(util::json::decode_text<Closed>(
                R"({"rfq_id":"r","status":"Filled","updated_at":5})")
                .error(),
            "status: unknown variant `Filled`, expected one of `open`, `accepted`, `filled`, "
            "`rejected`, `expired`, `cancelled`");
  // The two values differ, and the reader refuses the text instead of picking one of them.
  EXPECT_EQ(util::json::decode_text<Closed>(
                R"({"rfq_id":"r","rfq_id":"s","status":"filled","updated_at":5})")
                .error(),
            "duplicate field `rfq_id`");
}

}  // namespace
}  // namespace exchange::custom
