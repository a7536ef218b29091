/*
 * Pins how an Ack is read from JSON and written back in two forms: direct text, which follows
 * declaration order, and an in-memory value, whose dump has its keys in byte order. The
 * parameterised cases decode stored fixtures through the schema, then read the expected text again
 * without it and compare the two records. The reading tests mostly give literal text straight to
 * the JSON reader, whose errors name the field at fault.
 */
#include "exchange/custom/ack.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// The fixture name is also the suffix of the generated test name, so it must be unique among the
// cases and hold only letters, digits and underscores.
struct WriteCase {
  std::string fixture;
  std::string text;   // members in declaration order, absent ones left out
  std::string value;  // the in-memory value printed: keys in byte order
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of WriteCase.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.fixture; }

class AckWriting : public testing::TestWithParam<WriteCase> {};

TEST_P(AckWriting, BothFormsAndBack) {
  auto ack = schema::decode<Ack>("custom_ack", fixtures::load(GetParam().fixture));
  // This has to be an ASSERT, because the lines below dereference ack.
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(util::json::to_text(*ack), GetParam().text);
  EXPECT_EQ(util::json::dump(util::json::to_value(*ack)), GetParam().value);
  EXPECT_EQ(util::json::decode_text<Ack>(GetParam().text), *ack);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AckWriting,
    testing::Values(
        WriteCase{
            "ws_custom_ack_rfq_accepted",
            R"({"update_id":17,"operation":"custom_rfq","status":"accepted","rfq_id":"rfq_1"})",
            R"({"operation":"custom_rfq","rfq_id":"rfq_1","status":"accepted","update_id":17})"},
        WriteCase{"ws_custom_ack_quote_submit_accepted",
                  R"({"update_id":18,"operation":"custom_quote_submit","status":"accepted",)"
                  R"("rfq_id":"rfq_1","quote_id":"q_1","version":1})",
                  R"({"operation":"custom_quote_submit","quote_id":"q_1","rfq_id":"rfq_1",)"
                  R"("status":"accepted","update_id":18,"version":1})"},
        // An error names no RFQ, even when the refused mutation concerned one.
        WriteCase{
            "ws_custom_ack_error",
            R"({"update_id":19,"operation":"custom_rfq_accept","status":"error","error":)"
            R"({"code":"conflict","detail":"The quote window has closed.",)"
            R"("rule":"window_expired"}})",
            R"({"error":{"code":"conflict","detail":"The quote window has closed.",)"
            R"("rule":"window_expired"},"operation":"custom_rfq_accept","status":"error",)"
            R"("update_id":19})"}),
    [](const auto& info) { return info.param.fixture; });

TEST(AckReading, NullMembersAreAbsentAndLeftOutWhenWritten) {
  const auto ack = util::json::decode_text<Ack>(
      R"({"status":"accepted","version":null,"rfq_id":"r","operation":"custom_rfq",)"
      R"("update_id":3,"quote_id":null,"error":null,"later":{"x":1}})");
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_FALSE(ack->version.has_value());
  EXPECT_EQ(util::json::to_text(*ack),
            R"({"update_id":3,"operation":"custom_rfq","status":"accepted","rfq_id":"r"})");
}

TEST(AckReading, Refusals) {
  EXPECT_EQ(util::json::decode_text<Ack>(R"({"update_id":3,"operation":"custom_rfq"})").error(),
            "missing field `status`");
  // Duplicates can be tested only on raw text, since an nlohmann object holds a key once.
  EXPECT_EQ(util::json::decode_text<Ack>(
                R"({"update_id":3,"operation":"custom_rfq","status":"accepted","status":"error"})")
                .error(),
            "duplicate field `status`");
  EXPECT_EQ(util::json::decode_text<Ack>(
                R"({"update_id":-3,"operation":"custom_rfq","status":"accepted"})")
                .error(),
            "update_id: invalid value: integer `-3`, expected u64");

  // Through the schema, the same missing member gives one general sentence that does not name the
  // field.
  nlohmann::json without_status = fixtures::load("ws_custom_ack_rfq_accepted");
  without_status.erase("status");
  EXPECT_EQ(schema::decode<Ack>("custom_ack", without_status).error(),
            "Exchange sent an invalid custom message");
}

}  // namespace
}  // namespace exchange::custom
