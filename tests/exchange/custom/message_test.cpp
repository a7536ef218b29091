/*
 * Checks that a kind name and a JSON payload become the right record, or one of three fixed
 * sentences. Decoding looks up the kind, then applies its schema, then runs the reader, and the
 * sentence tells which stage refused. Parameterised tables drive most of it: one pairs recorded
 * payloads with the expected variant index, the other spoils such a payload before decoding. The
 * last tests separate the kinds the exchange pushes from the larger set that can be decoded.
 */
#include "exchange/custom/message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

// The schema's refusal.
constexpr std::string_view kInvalid = "Exchange sent an invalid custom message";
// Given when the schema accepted the payload but the reader could not take it.
constexpr std::string_view kShape = "Invalid custom message shape";
// Given for a kind name that is not in the decodable set, whatever the payload holds.
constexpr std::string_view kUnknown = "Unknown custom message";

// ---- every kind from its recorded payload ----

struct GoldenCase {
  std::string fixture;
  std::string kind;
  // Position of the record type in the variant. Reordering the variant's types shifts these
  // numbers, and the table has to follow.
  std::size_t alternative;
};

// GoogleTest finds this overload through the argument's namespace and uses it in its output, where
// it would otherwise print the raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.fixture; }

// Holds no state; it only gives the test access to its parameter.
class GoldenDecoding : public testing::TestWithParam<GoldenCase> {};

// The record lands in the kind's alternative and holds the whole payload: written back as a
// value it is the payload again.
TEST_P(GoldenDecoding, GivesTheKindsRecordWithEveryMember) {
  const nlohmann::json payload = fixtures::load(GetParam().fixture);
  auto message = Message::decode(GetParam().kind, payload);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->index(), GetParam().alternative);
  // The generic lambda is instantiated for every type in the variant, so each record needs a
  // to_value, and adding a type without one fails to compile.
  const nlohmann::json written =
      std::visit([](const auto& record) { return util::json::to_value(record); }, *message);
  // Values compare regardless of key order, so a member lost or altered on the way shows up but a
  // different order does not.
  EXPECT_EQ(written, payload);
}

// The fixture name becomes the test name, so it must be unique in the table and made of letters,
// digits and underscores. Kinds with several recorded shapes, such as acks and statuses, appear
// more than once with the same index.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GoldenDecoding,
    testing::Values(
        GoldenCase{"ws_custom_ack_rfq_accepted", "custom_ack", 0},
        GoldenCase{"ws_custom_ack_quote_submit_accepted", "custom_ack", 0},
        GoldenCase{"ws_custom_ack_error", "custom_ack", 0},
        GoldenCase{"ws_custom_quotes_withdraw_all_ack_two", "custom_quotes_withdraw_all_ack", 1},
        GoldenCase{"ws_custom_rfq_status_open", "custom_rfq_status", 2},
        GoldenCase{"ws_custom_rfq_status_filled", "custom_rfq_status", 2},
        GoldenCase{"ws_custom_rfq_status_expired", "custom_rfq_status", 2},
        GoldenCase{"ws_custom_rfq_offer_routed", "custom_rfq_offer", 3},
        GoldenCase{"ws_custom_rfq_closed_expired", "custom_rfq_closed", 4},
        GoldenCase{"ws_custom_quote_live", "custom_quote", 5},
        GoldenCase{"ws_custom_quote_outcome_won", "custom_quote_outcome", 6},
        GoldenCase{"ws_custom_fill_maker", "custom_fill", 7},
        GoldenCase{"ws_custom_settlement_settled", "custom_settlement", 8},
        GoldenCase{"ws_custom_trade_print_one", "custom_trade_print", 9},
        GoldenCase{"ws_custom_rfqs_page_last", "custom_rfqs_page", 10},
        GoldenCase{"http_get_custom_trades_last_page", "custom_trades_page", 11},
        GoldenCase{"http_post_custom_rfqs_preview_two_assets", "custom_rfq_preview", 12}),
    [](const auto& info) { return info.param.fixture; });

TEST(MessageDecode, RecordsAreReachedThroughTheVariant) {
  auto message =
      Message::decode("custom_rfq_status", fixtures::load("ws_custom_rfq_status_filled"));
  ASSERT_TRUE(message) << message.error();
  // Must come before std::get, which throws if the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<RfqStatus>(*message));
  const RfqStatus& status = std::get<RfqStatus>(*message);
  EXPECT_EQ(status.rfq_id, "rfq_1");
  EXPECT_EQ(status.status, RequestStatus::filled);
  ASSERT_TRUE(status.fill.has_value());
  EXPECT_EQ(status.fill->fill_id, "fill_1");
  EXPECT_EQ(status.accepted_quote_version, 1u);

  auto ack = Message::decode("custom_quotes_withdraw_all_ack",
                             fixtures::load("ws_custom_quotes_withdraw_all_ack_two"));
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(std::get<maker::WithdrawAllAck>(*ack), (maker::WithdrawAllAck{20, 2, 1767224600000}));
}

// ---- refusals ----

struct RefusalCase {
  std::string name;
  std::string fixture;
  std::string kind;
  // Edits the loaded payload in place just before it is decoded.
  std::function<void(nlohmann::json&)> change;
  // A view is enough because the sentences are constants that live as long as the program.
  std::string_view error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DecodeRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(DecodeRefusal, GivesTheSentenceAndNoMessage) {
  nlohmann::json value = fixtures::load(GetParam().fixture);
  GetParam().change(value);
  const auto message = Message::decode(GetParam().kind, std::move(value));
  // The index is evaluated only when the assertion fails, which is exactly when there is a message
  // to ask.
  ASSERT_FALSE(message) << "decoded as alternative " << message->index();
  EXPECT_EQ(message.error(), GetParam().error);
}

// Stands for no change. An empty std::function would throw when the test calls it.
const auto kAsIs = [](nlohmann::json&) {};

// The unknown-kind cases leave the payload untouched, so the name alone is at fault. The schema
// cases also cover rules between members, such as a filled status whose fill is null. The
// created_at value is 2 to the power 53, the first integer past the range in which a double
// represents every integer exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRefusal,
    testing::Values(
        // Kind names match exactly, byte for byte.
        RefusalCase{"CapitalisedKind", "ws_custom_ack_rfq_accepted", "Custom_ack", kAsIs, kUnknown},
        RefusalCase{"TrailingBlank", "ws_custom_ack_rfq_accepted", "custom_ack ", kAsIs, kUnknown},
        RefusalCase{"OneMoreLetter", "ws_custom_ack_rfq_accepted", "custom_acks", kAsIs, kUnknown},
        RefusalCase{"EmptyKind", "ws_custom_ack_rfq_accepted", "", kAsIs, kUnknown},
        RefusalCase{"Heartbeat", "ws_custom_ack_rfq_accepted", "heartbeat", kAsIs, kUnknown},
        RefusalCase{"IntentIsNoMessage", "http_post_custom_rfqs_intent_two_candidates",
                    "custom_rfq_intent", kAsIs, kUnknown},
        // The schema check comes first, with its own sentence.
        RefusalCase{"FeeAsText", "ws_custom_fill_maker", "custom_fill",
                    [](nlohmann::json& v) { v["fee"] = "1205000"; }, kInvalid},
        RefusalCase{"FilledWithoutFill", "ws_custom_rfq_status_filled", "custom_rfq_status",
                    [](nlohmann::json& v) { v["fill"] = nullptr; }, kInvalid},
        RefusalCase{"CancelledWithoutReason", "ws_custom_rfq_status_open", "custom_rfq_status",
                    [](nlohmann::json& v) { v["status"] = "cancelled"; }, kInvalid},
        RefusalCase{"ReasonKeyLeftOut", "ws_custom_rfq_status_open", "custom_rfq_status",
                    [](nlohmann::json& v) { v.erase("reason"); }, kInvalid},
        RefusalCase{"CreatedAtBeyondTwoTo53", "ws_custom_rfq_status_open", "custom_rfq_status",
                    [](nlohmann::json& v) { v["created_at"] = 9007199254740992ULL; }, kInvalid},
        RefusalCase{"OutcomeWithoutVersion", "ws_custom_quote_outcome_won", "custom_quote_outcome",
                    [](nlohmann::json& v) { v.erase("version"); }, kInvalid},
        RefusalCase{"OfferTierNull", "ws_custom_rfq_offer_routed", "custom_rfq_offer",
                    [](nlohmann::json& v) { v["taker_tier"] = nullptr; }, kInvalid},
        RefusalCase{"OfferTierEmpty", "ws_custom_rfq_offer_routed", "custom_rfq_offer",
                    [](nlohmann::json& v) { v["taker_tier"] = ""; }, kInvalid},
        RefusalCase{"OfferWithoutSide", "ws_custom_rfq_offer_routed", "custom_rfq_offer",
                    [](nlohmann::json& v) { v.erase("side"); }, kInvalid},
        RefusalCase{"QuoteWithEmptyBands", "ws_custom_quote_live", "custom_quote",
                    [](nlohmann::json& v) { v["bands"] = nlohmann::json::array(); }, kInvalid},
        RefusalCase{"QuoteWithExtraKey", "ws_custom_quote_live", "custom_quote",
                    [](nlohmann::json& v) { v["maker_id"] = "m"; }, kInvalid},
        RefusalCase{"AckWithoutStatus", "ws_custom_ack_rfq_accepted", "custom_ack",
                    [](nlohmann::json& v) { v.erase("status"); }, kInvalid},
        RefusalCase{"ClosureStillOpen", "ws_custom_rfq_closed_expired", "custom_rfq_closed",
                    [](nlohmann::json& v) { v["status"] = "open"; }, kInvalid},
        RefusalCase{"PreviewWithExtraKey", "http_post_custom_rfqs_preview_two_assets",
                    "custom_rfq_preview", [](nlohmann::json& v) { v["note"] = "x"; }, kInvalid},
        RefusalCase{"PageOf201", "ws_custom_rfqs_page_last", "custom_rfqs_page",
                    [](nlohmann::json& v) {
                      // Copies an entry before the list is emptied; afterwards there would be
                      // nothing to copy. The entry comes from a page that decodes, so the length
                      // of 201 is what gets refused.
                      const nlohmann::json one = v["requests"][1];
                      v["requests"] = nlohmann::json::array();
                      for (int i = 0; i < 201; ++i) v["requests"].push_back(one);
                    },
                    kInvalid},
        RefusalCase{"AnotherKindsPayload", "ws_custom_ack_rfq_accepted", "custom_fill", kAsIs,
                    kInvalid},
        // Valid for the schema, which counts 17.0 as an integer, but not an integer to the reader.
        RefusalCase{"IntegerWrittenWithFraction", "ws_custom_ack_rfq_accepted", "custom_ack",
                    [](nlohmann::json& v) { v["update_id"] = 17.0; }, kShape}),
    [](const auto& info) { return info.param.name; });

// ---- which kinds the exchange pushes ----

TEST(MessageServerKind, TrueExactlyForThePushedKinds) {
  // Eleven of the thirteen decodable kinds are pushed.
  for (const std::string_view kind :
       {"custom_ack", "custom_quotes_withdraw_all_ack", "custom_rfq_status", "custom_rfq_offer",
        "custom_rfq_closed", "custom_quote", "custom_quote_outcome", "custom_fill",
        "custom_settlement", "custom_trade_print", "custom_rfqs_page"}) {
    EXPECT_TRUE(Message::server_kind(kind)) << kind;
  }
  // The first two names decode but are not pushed, and custom_rfq_intent does neither. The bare
  // prefix custom_ shows that a prefix test would not do.
  for (const std::string_view kind :
       {"custom_trades_page", "custom_rfq_preview", "custom_rfq_intent", "", "heartbeat",
        "Custom_ack", "custom_ack ", "custom_acks", "custom_"}) {
    EXPECT_FALSE(Message::server_kind(kind)) << kind;
  }
}

// Guards against making decode depend on server_kind, which would turn away these two answers to
// HTTP requests.
TEST(MessageServerKind, TheTwoAnswerKindsStillDecode) {
  EXPECT_TRUE(
      Message::decode("custom_trades_page", fixtures::load("http_get_custom_trades_last_page")));
  EXPECT_TRUE(Message::decode("custom_rfq_preview",
                              fixtures::load("http_post_custom_rfqs_preview_two_assets")));
}

}  // namespace
}  // namespace exchange::custom
