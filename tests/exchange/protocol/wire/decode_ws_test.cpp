/*
 * Checks how websocket text becomes a Decoded value: the type member picks the record, the
 * envelope supplies id, cursor and server_ts, and rules between envelope and payload are applied
 * on top. Most tests start from a golden fixture, change one member and decode the result again.
 * Cases about repeated keys edit the text directly, because a parsed JSON object can no longer
 * show the repeat. Custom messages have their own error texts, so those tests check which stage
 * refused the frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "exchange/protocol/wire/decode.hpp"
#include "fixtures.hpp"

namespace exchange::protocol::wire {
namespace {

using nlohmann::json;
using testing::fixture;
using testing::fixture_value;

constexpr const char* kInvalidFrame = "Exchange sent an invalid message";
// Marks a custom frame that breaks its own document. When the document is fine but disagrees with
// its envelope, the general text above is returned instead.
constexpr const char* kInvalidCustom = "Exchange sent an invalid custom message";

// Writes the edited JSON out again so that the test goes through the real text entry point. It
// cannot express a repeated key, as the object holds each key once.
util::Result<Decoded> decode(const json& frame) { return decode_ws(frame.dump()); }

template <typename T>
bool frame_holds(const Decoded& decoded) {
  return std::holds_alternative<T>(decoded.payload);
}

// Custom records sit in a variant inside the payload variant, so two steps are needed. get_if
// gives null when the payload is no custom message, which makes this false instead of throwing.
template <typename R>
bool holds_custom(const Decoded& decoded) {
  const auto* message = std::get_if<custom::Message>(&decoded.payload);
  return message != nullptr && std::holds_alternative<R>(*message);
}

TEST(DecodeWs, DecodesEveryServerKindFromItsGoldenFrame) {
  // One frame for each kind, with several for those whose payload has more than one form.
  // ws_recent_ticks_unknown stands for a type the decoder does not know, which is reported as
  // Unknown and not as an error.
  const struct {
    const char* name;
    std::function<bool(const Decoded&)> is;
  } cases[] = {
      {"ws_heartbeat_basic", frame_holds<ServerHeartbeat>},
      {"ws_feed_status_paused", frame_holds<FeedStatus>},
      {"ws_price_tick_btc", frame_holds<Tick>},
      {"ws_recent_closes_two", frame_holds<Closes>},
      {"ws_catalog_full", frame_holds<Catalog>},
      {"ws_fill_requester", frame_holds<Fill>},
      {"ws_settlement_win", frame_holds<Settlement>},
      {"ws_sheet_snapshot_live", frame_holds<SheetSnapshot>},
      {"ws_sheet_ack_accepted", frame_holds<SheetAck>},
      {"ws_sheet_ack_unchanged", frame_holds<SheetAck>},
      {"ws_sheet_ack_error", frame_holds<SheetAck>},
      {"ws_cancel_all_sheets_ack_basic", frame_holds<CancelAck>},
      {"ws_resume_ack_ready", frame_holds<ResumeAck>},
      {"ws_resume_ack_error", frame_holds<ResumeAck>},
      {"ws_error_rate_limited", frame_holds<ApiError>},
      {"ws_account_snapshot_pots", frame_holds<Account>},
      {"ws_history_page_standard", frame_holds<HistoryPage>},
      {"ws_history_page_custom", frame_holds<HistoryPage>},
      {"ws_positions_page_mixed", frame_holds<PositionsPage>},
      {"ws_sheet_history_page_basic", frame_holds<SheetHistoryPage>},
      {"ws_recent_ticks_unknown", frame_holds<Unknown>},
      {"ws_custom_rfq_offer_basic", holds_custom<custom::Offer>},
      {"ws_custom_ack_accepted", holds_custom<custom::Ack>},
      {"ws_custom_quotes_withdraw_all_ack_basic", holds_custom<custom::maker::WithdrawAllAck>},
      {"ws_custom_fill_basic", holds_custom<custom::Fill>},
      {"ws_custom_settlement_basic", holds_custom<custom::Settlement>},
      {"ws_custom_quote_live", holds_custom<custom::Quote>},
      {"ws_custom_quote_outcome_won", holds_custom<custom::QuoteOutcome>},
      {"ws_custom_rfq_status_open", holds_custom<custom::RfqStatus>},
      {"ws_custom_rfq_closed_filled", holds_custom<custom::Closed>},
      {"ws_custom_trade_print_basic", holds_custom<custom::TradePrint>},
      {"ws_custom_rfqs_page_empty", holds_custom<custom::RfqsPage>},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_ws(fixture(c.name));
    // ASSERT leaves the test at the first frame that fails, since the lines after it read the
    // decoded value.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_TRUE(c.is(*decoded)) << c.name << " decoded as variant " << decoded->payload.index();
    // A path is set only for HTTP reads, so here it must be empty.
    EXPECT_FALSE(decoded->path) << c.name;
  }
}

TEST(DecodeWs, KeepsTheEnvelopeAndTheRecords) {
  // A price keeps its text form, so no digit is lost to rounding. The two times are different
  // things: server_ts belongs to the envelope, and the tick's own time lies 130 ms earlier.
  const auto tick = decode_ws(fixture("ws_price_tick_btc")).value();
  EXPECT_FALSE(tick.id);
  EXPECT_FALSE(tick.cursor);
  EXPECT_EQ(tick.server_ts, 1767225600000);
  EXPECT_EQ(std::get<Tick>(tick.payload),
            (Tick{Source::binance_spot, "BTCUSDT", "100123.45", 1767225599870}));

  // A fill carries a cursor in its envelope, which the price tick above lacks.
  const auto fill = decode_ws(fixture("ws_fill_requester")).value();
  EXPECT_EQ(fill.cursor, "c-98");
  const Fill& f = std::get<Fill>(fill.payload);
  EXPECT_EQ(f.fill_id, "fill_9");
  EXPECT_EQ(f.client_rfq_id, "client-9");
  EXPECT_EQ(f.price, 450);
  EXPECT_EQ(f.contract.legs.at(0).T, 1767225600000);

  const auto ack = decode_ws(fixture("ws_sheet_ack_error")).value();
  EXPECT_EQ(ack.id, 43u);
  // The status is a variant, so the error details exist only in this alternative. The code stays
  // as text in the record, and classify maps it to an enum when asked.
  const auto& error = std::get<SheetAck::Error>(std::get<SheetAck>(ack.payload).status);
  EXPECT_EQ(error.error.code, "validation");
  EXPECT_EQ(error.error.point, "1h");
  EXPECT_FALSE(error.error.retry_after_ms);
  EXPECT_EQ(ApiError::classify(error.error.code), ApiErrorKind::validation);

  // The time of a heartbeat comes from its payload, yet it ends up in the same server_ts field as
  // for other kinds.
  const auto heartbeat = decode_ws(fixture("ws_heartbeat_basic")).value();
  EXPECT_EQ(heartbeat.server_ts, 1767225600000);
  EXPECT_FALSE(heartbeat.id);

  // The unknown type name is kept, so a caller can still report what arrived.
  const auto unknown = decode_ws(fixture("ws_recent_ticks_unknown")).value();
  EXPECT_EQ(std::get<Unknown>(unknown.payload).kind, "recent_ticks");

  const auto account = decode_ws(fixture("ws_account_snapshot_pots")).value();
  const Account& a = std::get<Account>(account.payload);
  // Amounts can be negative. When the withdrawable status is unavailable the amount is unset, so a
  // reader must look before using it.
  EXPECT_EQ(a.profit_today, -2500);
  EXPECT_EQ(a.pots->withdrawable_status, WithdrawableStatus::unavailable);
  EXPECT_FALSE(a.pots->withdrawable);

  const auto positions = decode_ws(fixture("ws_positions_page_mixed")).value();
  // One page mixes standard and custom rows, each held as a variant, in the order they were sent.
  const auto& rows = std::get<PositionsPage>(positions.payload).positions;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Position>(rows[0].row));
  EXPECT_TRUE(std::holds_alternative<custom::Position>(rows[1].row));

  const auto history = decode_ws(fixture("ws_history_page_custom")).value();
  // The four event types share one list. cursor() and occurred_at() are read on the wrapper, so a
  // caller need not know which alternative is inside.
  const auto& events = std::get<HistoryPage>(history.payload).events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<HistoryEvent::Fill>(events[0].event));
  EXPECT_TRUE(std::holds_alternative<HistoryEvent::Settlement>(events[1].event));
  EXPECT_TRUE(std::holds_alternative<HistoryEvent::CustomFill>(events[2].event));
  EXPECT_TRUE(std::holds_alternative<HistoryEvent::CustomSettlement>(events[3].event));
  EXPECT_EQ(events[3].cursor(), "c-96");
  EXPECT_EQ(events[2].occurred_at(), 1767224500000);
}

TEST(DecodeWs, RefusesWhatIsNotAFrameObjectWithAnId) {
  // The two frames with a type and a payload but no id show that the member must be present: null
  // is accepted, leaving it out is not. The last frame has an unknown type but still needs
  // server_ts, so the envelope is checked even when the payload will not be read.
  for (
      const char* text :
      {"", "not json", "[]", "\"heartbeat\"", "7", "null",
       R"({"type":"heartbeat","payload":{"server_ts":1}})",
       R"({"type":"price_tick","server_ts":1,"payload":{"source":"binance-spot","asset":"BTCUSDT","price":"1","observed_at":1}})",
       R"({"id":null})", R"({"type":7,"id":null,"server_ts":1,"payload":{}})",
       R"({"type":"recent_ticks","id":null,"payload":{}})"}) {
    EXPECT_EQ(decode_ws(text).error(), kInvalidFrame) << text;
  }
}

TEST(DecodeWs, ChecksTheHeartbeat) {
  // Both arguments are raw JSON text, so a case can choose the exact spelling of a number. A null
  // pointer leaves the payload member out, which is not the same as sending null.
  const auto heartbeat = [](const char* id, const char* payload) {
    std::string text = std::string(R"({"type":"heartbeat","id":)") + id;
    if (payload != nullptr) text += std::string(R"(,"payload":)") + payload;
    return decode_ws(text + "}");
  };
  EXPECT_EQ(heartbeat("null", R"({"server_ts":9007199254740991})").value().server_ts,
            9007199254740991);
  // An array is read by position, so its single 0 stands for server_ts.
  EXPECT_TRUE(heartbeat("null", R"([0])"));
  EXPECT_TRUE(heartbeat("null", R"({"server_ts":5,"extra":true})"));
  // A heartbeat answers no request, so a number in id is refused although the payload is good.
  EXPECT_EQ(heartbeat("1", R"({"server_ts":5})").error(), kInvalidFrame);
  EXPECT_EQ(heartbeat("null", nullptr).error(), kInvalidFrame);
  EXPECT_EQ(heartbeat("null", R"({"server_ts":9007199254740992})").error(), kInvalidFrame);
  EXPECT_EQ(heartbeat("null", R"({"server_ts":-1})").error(), kInvalidFrame);
  // 5.0 has a whole value but is written as a floating-point number, and a time must be an
  // integer.
  EXPECT_EQ(heartbeat("null", R"({"server_ts":5.0})").error(), kInvalidFrame);
}

// Each case changes one golden frame and says whether it still decodes.
TEST(DecodeWs, AppliesTheEnvelopeRules) {
  // The rate-limit error serves for the id range because it is valid both with an id and without
  // one. Ticks, feed status, catalog, closes and fills must not carry an id, while acks need one
  // equal to their update_id. The golden frames were sent at 1767225600000, so a received_at
  // ending in 001 lies one millisecond after sending and is refused, while an equal time passes.
  // An unknown kind may hold anything in its payload as long as it is an object.
  const struct {
    const char* what;
    const char* name;
    // Edits the parsed frame in place. A function that does nothing keeps the golden frame as the
    // control case.
    std::function<void(json&)> change;
    bool ok;
  } cases[] = {
      {"server event with id null", "ws_price_tick_btc", [](json&) {}, true},
      {"tick with an id", "ws_price_tick_btc", [](json& f) { f["id"] = 5; }, false},
      {"feed status with an id", "ws_feed_status_paused", [](json& f) { f["id"] = 5; }, false},
      {"catalog with an id", "ws_catalog_full", [](json& f) { f["id"] = 5; }, false},
      {"closes with an id", "ws_recent_closes_two", [](json& f) { f["id"] = 5; }, false},
      {"id 0", "ws_error_rate_limited", [](json& f) { f["id"] = 0; }, false},
      {"id 1", "ws_error_rate_limited", [](json& f) { f["id"] = 1; }, true},
      {"id 2^53 - 1", "ws_error_rate_limited", [](json& f) { f["id"] = 9007199254740991; }, true},
      {"id 2^53", "ws_error_rate_limited", [](json& f) { f["id"] = 9007199254740992; }, false},
      {"id -1", "ws_error_rate_limited", [](json& f) { f["id"] = -1; }, false},
      {"id as text", "ws_error_rate_limited", [](json& f) { f["id"] = "5"; }, false},
      {"error without an id", "ws_error_rate_limited", [](json& f) { f["id"] = nullptr; }, true},
      {"server_ts -1", "ws_error_rate_limited", [](json& f) { f["server_ts"] = -1; }, false},
      {"server_ts 2^53", "ws_error_rate_limited",
       [](json& f) { f["server_ts"] = 9007199254740992; }, false},
      {"no server_ts", "ws_error_rate_limited", [](json& f) { f.erase("server_ts"); }, false},
      {"no payload", "ws_error_rate_limited", [](json& f) { f.erase("payload"); }, false},
      {"extra top-level member", "ws_error_rate_limited", [](json& f) { f["extra"] = 1; }, true},
      {"fill with an id", "ws_fill_requester", [](json& f) { f["id"] = 5; }, false},
      {"fill without a cursor", "ws_fill_requester", [](json& f) { f.erase("cursor"); }, false},
      {"fill with a null cursor", "ws_fill_requester", [](json& f) { f["cursor"] = nullptr; },
       false},
      {"fill with an empty cursor", "ws_fill_requester", [](json& f) { f["cursor"] = ""; }, false},
      {"fill with a 512-byte cursor", "ws_fill_requester",
       [](json& f) { f["cursor"] = std::string(512, 'c'); }, true},
      {"fill with a 513-byte cursor", "ws_fill_requester",
       [](json& f) { f["cursor"] = std::string(513, 'c'); }, false},
      {"settlement without a cursor", "ws_settlement_win", [](json& f) { f.erase("cursor"); },
       false},
      {"sheet ack whose id differs from its update_id", "ws_sheet_ack_accepted",
       [](json& f) { f["id"] = 40; }, false},
      {"error sheet ack whose id differs from its update_id", "ws_sheet_ack_error",
       [](json& f) { f["payload"]["update_id"] = 44; }, false},
      {"sheet ack without received_at", "ws_sheet_ack_accepted",
       [](json& f) { f.erase("received_at"); }, false},
      {"sheet ack without an id", "ws_sheet_ack_unchanged", [](json& f) { f["id"] = nullptr; },
       false},
      {"sheet ack received after it was sent", "ws_sheet_ack_accepted",
       [](json& f) { f["received_at"] = 1767225600001; }, false},
      {"sheet ack received when it was sent", "ws_sheet_ack_accepted",
       [](json& f) { f["received_at"] = 1767225600000; }, true},
      {"sheet ack received_at -1", "ws_sheet_ack_accepted", [](json& f) { f["received_at"] = -1; },
       false},
      {"cancel ack whose id differs", "ws_cancel_all_sheets_ack_basic",
       [](json& f) { f["id"] = 46; }, false},
      {"cancel ack without received_at", "ws_cancel_all_sheets_ack_basic",
       [](json& f) { f.erase("received_at"); }, false},
      {"sheet snapshot without an id", "ws_sheet_snapshot_live", [](json& f) { f["id"] = nullptr; },
       false},
      {"sheet snapshot without received_at", "ws_sheet_snapshot_live",
       [](json& f) { f.erase("received_at"); }, false},
      {"sheet snapshot with any id", "ws_sheet_snapshot_live", [](json& f) { f["id"] = 3; }, true},
      {"resume ack without received_at", "ws_resume_ack_ready",
       [](json& f) { f.erase("received_at"); }, false},
      {"resume ack received late", "ws_resume_ack_error",
       [](json& f) { f["received_at"] = 1767225600001; }, false},
      {"account snapshot with or without an id", "ws_account_snapshot_pots",
       [](json& f) { f["id"] = nullptr; }, true},
      {"history page with an id", "ws_history_page_standard", [](json& f) { f["id"] = 8; }, true},
      {"unknown kind with an id", "ws_recent_ticks_unknown", [](json& f) { f["id"] = 8; }, true},
      {"unknown kind with an array payload", "ws_recent_ticks_unknown",
       [](json& f) { f["payload"] = json::array(); }, false},
      {"unknown kind with a null payload", "ws_recent_ticks_unknown",
       [](json& f) { f["payload"] = nullptr; }, false},
      {"a client kind read as unknown", "ws_recent_ticks_unknown",
       [](json& f) { f["type"] = "custom_trades_page"; }, true},
  };
  for (const auto& c : cases) {
    // Loaded again for each case, so changes do not add up.
    json frame = fixture_value(c.name);
    c.change(frame);
    const auto decoded = decode(frame);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.what;
    // error() may only be read when decoding failed. If a frame that should be refused decodes,
    // the check above has already reported it.
    if (!c.ok && !decoded) {
      EXPECT_EQ(decoded.error(), kInvalidFrame) << c.what;
    }
  }
}

TEST(DecodeWs, ChecksCustomFramesWholeAgainstTheirEnvelope) {
  // Custom frames are stricter than the others: an extra top-level member is refused here but
  // accepted on the rate-limit error. The expected text shows the stage. A missing received_at or
  // cursor, or an id where none belongs, breaks the document and gives the custom text. A wrong id
  // or a late received_at passes the document and fails the comparison with the envelope, which
  // gives the general one.
  const struct {
    const char* what;
    const char* name;
    std::function<void(json&)> change;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"offer", "ws_custom_rfq_offer_basic", [](json&) {}, nullptr},
      {"offer with an extra top-level member", "ws_custom_rfq_offer_basic",
       [](json& f) { f["extra"] = 1; }, kInvalidCustom},
      {"offer whose payload breaks its document", "ws_custom_rfq_offer_basic",
       [](json& f) { f["payload"].erase("rfq_id"); }, kInvalidCustom},
      {"offer with an id", "ws_custom_rfq_offer_basic", [](json& f) { f["id"] = 5; },
       kInvalidCustom},
      {"withdraw-all ack", "ws_custom_quotes_withdraw_all_ack_basic", [](json&) {}, nullptr},
      {"withdraw-all ack whose id differs", "ws_custom_quotes_withdraw_all_ack_basic",
       [](json& f) { f["id"] = 41; }, kInvalidFrame},
      {"withdraw-all ack received late", "ws_custom_quotes_withdraw_all_ack_basic",
       [](json& f) { f["received_at"] = 1767225600001; }, kInvalidFrame},
      {"ack whose id differs from its update_id", "ws_custom_ack_accepted",
       [](json& f) { f["id"] = 22; }, kInvalidFrame},
      {"ack received after it was sent", "ws_custom_ack_accepted",
       [](json& f) { f["received_at"] = 1767225600001; }, kInvalidFrame},
      {"ack without received_at", "ws_custom_ack_accepted", [](json& f) { f.erase("received_at"); },
       kInvalidCustom},
      {"custom fill without a cursor", "ws_custom_fill_basic", [](json& f) { f.erase("cursor"); },
       kInvalidCustom},
      {"custom fill with an id", "ws_custom_fill_basic", [](json& f) { f["id"] = 3; },
       kInvalidCustom},
      {"RFQ status with an id", "ws_custom_rfq_status_open", [](json& f) { f["id"] = 9; }, nullptr},
  };
  for (const auto& c : cases) {
    json frame = fixture_value(c.name);
    c.change(frame);
    const auto decoded = decode(frame);
    if (c.error == nullptr) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a decoded value.
      EXPECT_TRUE(decoded) << c.what << ": " << decoded.error();
    } else {
      // Stops here if the frame decoded, because the next line reads the error.
      ASSERT_FALSE(decoded) << c.what;
      EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
  }
}

// Many JSON parsers keep the last of two equal keys and say nothing. In the payload case that
// would hide the conflict: update_id is 6 and then 7, and the later value matches the envelope's
// id 7, so the frame would pass every other check. In the custom case both statuses are equal, and
// the repeat is still refused.
TEST(DecodeWs, RefusesAKeyGivenTwiceInAnyRecordOfTheFrame) {
  struct Case {
    const char* what;
    std::string text;
    // Cases that name no error expect this one; the custom case overrides it with its own text.
    std::string_view error = kInvalidMessage;
  };
  const Case cases[] = {
      {"in the envelope",
       R"({"type":"cancel_all_sheets_ack","id":7,"id":7,"server_ts":10,"received_at":9,)"
       R"("payload":{"update_id":7,"cancelled_count":1}})"},
      {"in the payload",
       R"({"type":"cancel_all_sheets_ack","id":7,"server_ts":10,"received_at":9,)"
       R"("payload":{"update_id":6,"cancelled_count":1,"update_id":7}})"},
      {"in a custom payload",
       R"({"type":"custom_ack","id":21,"server_ts":1767225600000,"received_at":1767225599995,)"
       R"("payload":{"update_id":21,"operation":"custom_rfq","status":"accepted",)"
       R"("status":"accepted","rfq_id":"rfq_1"}})",
       "Invalid custom message shape"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_ws(c.text);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

TEST(DecodeWs, ARowReadByTrialRefusesARepeatedKey) {
  // A position row is tried as a custom row first, then as a standard one: both trials see the
  // frame's repeats.
  std::string text = fixture("ws_positions_page_mixed");
  // The search text must match the fixture's spacing exactly. If the fixture is reformatted, the
  // check on find fails and the test does not go on to insert at a wrong place.
  const std::string locked = R"("locked": 4500000)";
  const auto at = text.find(locked);
  ASSERT_NE(at, std::string::npos);
  // Proves that the text decodes before the edit, so the refusal at the end is due to the repeated
  // key alone.
  ASSERT_TRUE(decode_ws(text)) << "the fixture reads";
  // The copy has the same value, so the amount is unchanged and only the count of the key differs.
  // If one trial missed the repeat, the row could still be accepted by it.
  text.insert(at, locked + ", ");
  EXPECT_EQ(decode_ws(text).error(), kInvalidMessage);
}

// Asset names are data and not the fixed members of a record, so a repeat among them follows the
// map's rule, where the later entry replaces the earlier. Code that wants to refuse such repeats
// cannot count on the decoder for it.
TEST(DecodeWs, AMapKeepsTheLastOfARepeatedKey) {
  std::string text = fixture("ws_sheet_snapshot_live");
  const std::string first = R"("BTCUSDT": {)";
  // Points at the start of the real entry, so what is inserted there comes first in the text and
  // must lose.
  const auto at = text.find(first);
  ASSERT_NE(at, std::string::npos);
  // A first, shorter BTCUSDT row before the real one.
  text.insert(at, R"("BTCUSDT": {"vol": {"1m": 0.9, "5m": 0.9, "15m": 0.9, "1h": 0.9, "4h": 0.9, )"
                  R"("1d": 0.9}, "edge": 0.5, "max_size": 1}, )");
  const auto decoded = decode_ws(text);
  ASSERT_TRUE(decoded) << decoded.error();
  const auto plain = decode_ws(fixture("ws_sheet_snapshot_live"));
  ASSERT_TRUE(plain) << plain.error();
  // Compares the whole payload with that of the untouched fixture. If any value of the inserted
  // row had survived, such as its edge of 0.5, the two would differ.
  EXPECT_EQ(decoded->payload, plain->payload);
}

TEST(DecodeWs, RefusesTextBeyondTheJsonLimits) {
  // The envelope around the arrays is otherwise fine: an unknown type, a null id, a server_ts and
  // an object as payload, which would decode as Unknown. The 200 nested arrays are closed
  // properly, so the refusal comes from their depth and not from broken syntax.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(
      decode_ws(R"({"type":"x","id":null,"server_ts":1,"payload":{"a":)" + deep + "}}").error(),
      kInvalidFrame);
}

}  // namespace
}  // namespace exchange::protocol::wire
