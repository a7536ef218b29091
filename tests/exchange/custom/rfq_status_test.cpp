/*
 * Tests the status of a request for quotes and the page that lists such statuses. Fixtures are
 * decoded through the schema where a valid message is wanted, and directly where a single damaged
 * member should show its own error. The writing tests fix the order of the keys and tell members
 * written as null from those left out. The last test sorts the request states into final and
 * open-ended ones.
 */
#include "exchange/custom/rfq_status.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom/rfqs_page.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// A fixture that fails to decode is reported here, and the test carries on with a default
// RfqStatus, as a fatal assertion is not possible in a function that returns a value.
RfqStatus read_status(const char* fixture) {
  auto status = schema::decode<RfqStatus>("custom_rfq_status", fixtures::load(fixture));
  EXPECT_TRUE(status) << status.error();
  return status.value_or(RfqStatus{});
}

using Keys = std::vector<std::string>;

TEST(RfqStatusWriting, OpenStatusWritesNullsEmptyListAndNoLimit) {
  RfqStatus status = read_status("ws_custom_rfq_status_open");
  // The list is emptied by hand so that the text below must show `"quotes":[]` and not a missing
  // key.
  status.quotes.clear();
  const std::string text = util::json::to_text(status);
  EXPECT_EQ(fixtures::keys_in_order(text),
            (Keys{"rfq_id", "client_rfq_id", "contract", "side", "created_at", "window_ends_at",
                  "status", "reason", "accepted_quote_id", "accepted_quote_version", "quotes",
                  "fill", "updated_at"}));
  // Absent members are not written alike: `reason`, the accepted quote and `fill` appear as null,
  // while `limit_premium_usd` is missing from the key list above.
  EXPECT_NE(text.find(R"("status":"open","reason":null,"accepted_quote_id":null,)"
                      R"("accepted_quote_version":null,"quotes":[],"fill":null,)"
                      R"("updated_at":1767224410000})"),
            std::string::npos)
      << text;
  EXPECT_EQ(util::json::decode_text<RfqStatus>(text), status);
}

TEST(RfqStatusWriting, FilledStatusCarriesLimitBeforeStatusAndItsFill) {
  const RfqStatus status = read_status("ws_custom_rfq_status_filled");
  const std::string text = util::json::to_text(status);
  EXPECT_EQ(fixtures::keys_in_order(text),
            (Keys{"rfq_id", "client_rfq_id", "contract", "side", "created_at", "window_ends_at",
                  "limit_premium_usd", "status", "reason", "accepted_quote_id",
                  "accepted_quote_version", "quotes", "fill", "updated_at"}));
  // With a limit present, its key stands between `window_ends_at` and `status`; the other keys
  // keep the places they have in an open status.
  EXPECT_NE(text.find(R"("window_ends_at":1767224700000,"limit_premium_usd":"150","status":)"
                      R"("filled","reason":null,"accepted_quote_id":"q_1",)"
                      R"("accepted_quote_version":1,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(util::json::decode_text<RfqStatus>(text), status);
  // The in-memory value lists its keys in byte order.
  EXPECT_EQ(fixtures::keys_in_order(util::json::dump(util::json::to_value(status))),
            (Keys{"accepted_quote_id", "accepted_quote_version", "client_rfq_id", "contract",
                  "created_at", "fill", "limit_premium_usd", "quotes", "reason", "rfq_id", "side",
                  "status", "updated_at", "window_ends_at"}));
}

TEST(RfqStatusSchema, BoundsOfTheInstants) {
  nlohmann::json value = fixtures::load("ws_custom_rfq_status_open");
  // Zero is an accepted instant, so the schema does not demand a positive one.
  value["created_at"] = 0;
  EXPECT_TRUE(schema::decode<RfqStatus>("custom_rfq_status", value));
  nlohmann::json open_with_reason = fixtures::load("ws_custom_rfq_status_open");
  // A reason borrowed from the expired fixture is accepted on an open status: the schema does not
  // tie the reason to the state.
  open_with_reason["reason"] = fixtures::load("ws_custom_rfq_status_expired")["reason"];
  EXPECT_TRUE(schema::decode<RfqStatus>("custom_rfq_status", open_with_reason));
}

struct StatusReadCase {
  std::string name;
  // A JSON pointer such as "/quotes/0/valid_until", which reaches into nested members and list
  // elements.
  std::string pointer;  // the member removed or replaced
  // null cannot mark a removal, because writing null into a member is a case of its own
  // (LimitNullIsNone).
  nlohmann::json value;  // discarded: removed
  std::string error;     // empty: reads
};

void PrintTo(const StatusReadCase& c, std::ostream* out) { *out << c.name; }

class RfqStatusReading : public testing::TestWithParam<StatusReadCase> {};

TEST_P(RfqStatusReading, WithoutTheSchema) {
  nlohmann::json value = fixtures::load("ws_custom_rfq_status_filled");
  // For "/fill/fee" the parent is "/fill" and the last part is "fee".
  const nlohmann::json::json_pointer at(GetParam().pointer);
  if (GetParam().value.is_discarded()) {
    // erase works on the containing object, so the pointer is split: "/reason" has the empty
    // pointer as its parent, which is the whole document, and "reason" is the key erased there.
    value[at.parent_pointer()].erase(at.back());
  } else {
    // Assigning through the pointer replaces a member or creates one that is not there, which is
    // how ExtraKeySkipped adds `maker_id`.
    value[at] = GetParam().value;
  }
  const auto status = util::json::decode<RfqStatus>(value);
  // An empty string stands for success, matching the empty error of the cases that should read.
  EXPECT_EQ(status ? std::string() : status.error(), GetParam().error);
}

// `discarded` is a marker inside nlohmann::json and no JSON value, so it cannot clash with a
// replacement a case might want to write.
const nlohmann::json kRemove = nlohmann::json::value_t::discarded;

INSTANTIATE_TEST_SUITE_P(
    Cases, RfqStatusReading,
    testing::Values(
        StatusReadCase{"ReasonLeftOutIsNone", "/reason", kRemove, ""},
        StatusReadCase{"LimitNullIsNone", "/limit_premium_usd", nullptr, ""},
        StatusReadCase{"EmptyQuotes", "/quotes", nlohmann::json::array(), ""},
        StatusReadCase{"ExtraKeySkipped", "/maker_id", "m", ""},
        StatusReadCase{"QuotesMissing", "/quotes", kRemove, "missing field `quotes`"},
        StatusReadCase{"UpdatedAtMissing", "/updated_at", kRemove, "missing field `updated_at`"},
        StatusReadCase{"ContractMissing", "/contract", kRemove, "missing field `contract`"},
        StatusReadCase{"AcceptedVersionAsText", "/accepted_quote_version", "1",
                 R"(accepted_quote_version: invalid type: string "1", expected u64)"},
        StatusReadCase{"BadQuoteFailsTheStatus", "/quotes/0/valid_until", "soon",
                 R"(quotes[0].valid_until: invalid type: string "soon", expected i64)"},
        StatusReadCase{"BadFillFailsTheStatus", "/fill/fee", 1.5,
                 "fill.fee: invalid type: floating point `1.5`, expected i64"}),
    [](const auto& info) { return info.param.name; });

TEST(RfqsPageReading, LastPageAndItsStatusesInOrder) {
  const auto page =
      schema::decode<RfqsPage>("custom_rfqs_page", fixtures::load("ws_custom_rfqs_page_last"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->as_of, 1767224800000);
  EXPECT_FALSE(page->next_cursor.has_value());
  // ASSERT stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(page->requests.size(), 2u);
  EXPECT_EQ(page->requests[0].status, RequestStatus::expired);
  EXPECT_EQ(page->requests[1].status, RequestStatus::open);
}

TEST(RfqsPageReading, EmptyPageAndRefusals) {
  // A page without requests may still carry a cursor, so an empty list does not by itself mean the
  // last page.
  const auto empty = schema::decode<RfqsPage>(
      "custom_rfqs_page", nlohmann::json::parse(R"({"as_of":0,"next_cursor":"c2","requests":[]})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->next_cursor, "c2");
  EXPECT_TRUE(empty->requests.empty());

  // `next_cursor` is missing here too, yet the error names `requests`.
  EXPECT_EQ(util::json::decode<RfqsPage>(nlohmann::json::parse(R"({"as_of":1})")).error(),
            "missing field `requests`");
  nlohmann::json page = fixtures::load("ws_custom_rfqs_page_last");
  // One damaged status fails the whole page. The message points at the element that holds the gap,
  // requests[1], and then names the missing member.
  page["requests"][1].erase("side");
  EXPECT_EQ(util::json::decode<RfqsPage>(page).error(), "requests[1]: missing field `side`");
}

// Accepted is not final: of the six states tested, only open and accepted are not terminal.
TEST(RfqStatusTerminal, TheFourFinalStatuses) {
  EXPECT_FALSE(is_terminal(RequestStatus::open));
  EXPECT_FALSE(is_terminal(RequestStatus::accepted));
  EXPECT_TRUE(is_terminal(RequestStatus::filled));
  EXPECT_TRUE(is_terminal(RequestStatus::rejected));
  EXPECT_TRUE(is_terminal(RequestStatus::expired));
  EXPECT_TRUE(is_terminal(RequestStatus::cancelled));
}

}  // namespace
}  // namespace exchange::custom
