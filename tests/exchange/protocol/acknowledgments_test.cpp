// The exchange's answers to the client's operations, through the socket-free harness: which
// operation each one matches, and what it does to the sheet state and the snapshot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using testing::frame;
using testing::Harness;
using testing::kServerTs;

constexpr VolGrid kAckGrid{0.5, 0.48, 0.46, 0.44, 0.42, 0.4};

// Sets the volatility grid, the edge and the maximum size together, because a row with a part
// missing is not published: the snapshot leaves out one without an edge.
Asset full_asset(std::string symbol) {
  Asset a;
  a.vol = kAckGrid;
  a.edge = 0.015;
  a.max_size = 100;
  a.symbol = std::move(symbol);
  return a;
}

// The id is written twice, as the frame's id and as update_id. The extra text replaces the default
// version and time, so it must be empty or start with a comma.
std::string accepted(std::uint64_t id,
                     std::string extra = R"(,"version":10,"updated_at":1767225599995)") {
  return frame("sheet_ack", id,
               R"({"status":"accepted","update_id":)" + std::to_string(id) +
                   R"(,"sheet_id":"s","expires_at":1767225612000)" + extra + "}");
}

// This answer carries neither a version nor an update time, unlike the default acceptance.
std::string unchanged(std::uint64_t id) {
  return frame("sheet_ack", id,
               R"({"status":"unchanged","update_id":)" + std::to_string(id) +
                   R"(,"sheet_id":"s","expires_at":1767225612000})");
}

// The refusal is still a sheet_ack frame; the status and the error object inside it make it one.
// The code and the asset are inserted unescaped.
std::string refused(std::uint64_t id, std::string code, std::string asset) {
  return frame("sheet_ack", id,
               R"({"status":"error","update_id":)" + std::to_string(id) + R"(,"error":{"code":")" +
                   code + R"(","detail":"d","asset":")" + asset + R"("}})");
}

// BTCUSDT listed and one sheet operation in flight under `id`.
void with_sheet_in_flight(Harness& h, std::uint64_t id,
                          std::vector<Asset> assets = {full_asset("BTCUSDT")}) {
  h.listed({"BTCUSDT"});
  // The id is fixed by the caller so that the answer built later can name the same operation.
  EXPECT_TRUE(h.send(SheetRequest{"std-v1", std::move(assets), std::nullopt, id, 12}));
}

// The first acceptance turns the rows that were sent into the protocol's rows, records the live
// sheet and asks for the sheet history again. The operation stays in flight, marked as acked, and
// that mark is how a repeated acceptance is told from the first.
TEST(SheetAck, AFirstAcceptanceMakesTheSheetLive) {
  Harness h;
  with_sheet_in_flight(h, 41);
  const auto outcome = h.ws(accepted(41));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->effect, Effect(SheetAcceptedEffect{41}));
  EXPECT_EQ(outcome->reads, std::vector<std::string>{"/sheets/history?limit=50"});
  EXPECT_TRUE(h.protocol.sheet_live);
  EXPECT_TRUE(h.protocol.in_flight.at(41).acked);
  EXPECT_EQ(h.protocol.assets, std::vector<Asset>{full_asset("BTCUSDT")});
  // The version and the time come from the answer itself, not from the local clock.
  EXPECT_EQ(h.snapshot.live_sheet, (LiveSheetMetadata{10, 1767225599995}));
  ASSERT_EQ(h.snapshot.sheets.size(), 1u);
  EXPECT_EQ(h.snapshot.sheet_status->front(), (SheetStatus{41, std::nullopt, "accepted"}));

  // A repeat only repeats the status line.
  h.protocol.assets.clear();
  // The rows were cleared just before, so finding them still empty shows that the repeat does not
  // restore them. Version 11 is ignored as well: the live sheet stays at 10, and the status list
  // grows from one line to two.
  const auto again = h.ws(accepted(41, R"(,"version":11)"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reads.empty());
  EXPECT_TRUE(h.protocol.assets.empty());
  EXPECT_EQ(h.snapshot.live_sheet->version, 10u);
  EXPECT_EQ(h.snapshot.sheet_status->size(), 2u);
}

TEST(SheetAck, WithoutAServerTimeTheLocalClockIsTheSendTime) {
  // Two ways to have no usable server time: the member is absent, or it is negative. Both texts
  // also drop the version, which is why the expected record has none.
  for (const std::string& extra : {std::string(), std::string(R"(,"updated_at":-5)")}) {
    Harness h;
    with_sheet_in_flight(h, 42);
    // Set after the sheet went out, so the 1234 expected below is the clock's reading when the
    // answer is handled.
    h.wall_ms = 1234;
    ASSERT_TRUE(h.ws(accepted(42, extra)));
    EXPECT_EQ(h.snapshot.live_sheet, (LiveSheetMetadata{std::nullopt, 1234})) << extra;
  }
}

TEST(SheetAck, AnOperationWithoutRowsEndsTheLiveSheet) {
  Harness h;
  h.listed({"BTCUSDT"});
  // A withdrawal row has no grid, edge or size, so accepting it leaves no row to quote and the
  // sheet ends.
  Asset gone;
  gone.symbol = "BTCUSDT";
  gone.withdraw = true;
  ASSERT_TRUE(h.send(SheetRequest{"std-v1", {gone}, std::nullopt, 44, 12}, true));
  ASSERT_TRUE(h.ws(accepted(44)));
  EXPECT_FALSE(h.snapshot.live_sheet);
  EXPECT_FALSE(h.protocol.sheet_live);

  ASSERT_TRUE(h.send(SheetRequest{"std-v1", {gone}, std::nullopt, 45, 12}, true));
  // An unchanged answer to the same withdrawal leaves no live-sheet record either, yet it sets
  // sheet_live. The flag and the record can therefore disagree, and code should not take one for
  // the other.
  ASSERT_TRUE(h.ws(unchanged(45)));
  EXPECT_FALSE(h.snapshot.live_sheet);
  EXPECT_TRUE(h.protocol.sheet_live);
  EXPECT_EQ(h.snapshot.sheet_status->front().status, "unchanged");
}

TEST(SheetAck, RefusalsWriteTheirStatusOnlyForKnownCodes) {
  Harness h;
  with_sheet_in_flight(h, 46);
  // The lower-case asset name is dropped from both the effect and the status line, while the
  // refusal itself is kept. The upper-case BTC below is passed on.
  const auto lower = h.ws(refused(46, "validation", "btc"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->effect,
            Effect(SheetRefusedEffect{std::nullopt, 46, wire::ApiErrorKind::validation}));
  EXPECT_EQ(h.snapshot.sheet_status->front(), (SheetStatus{46, std::nullopt, "validation"}));
  // A second refusal of the same operation still writes its line. The code is shown as a sentence
  // here, whereas validation appears as the bare word.
  ASSERT_TRUE(h.ws(refused(46, "intent_unclear", "BTC")));
  EXPECT_EQ(h.snapshot.sheet_status->front(),
            (SheetStatus{46, "BTC", "Intent unclear. Rephrase your request."}));
  EXPECT_FALSE(h.protocol.sheet_live);

  Harness internal;
  with_sheet_in_flight(internal, 47);
  // An internal error produces no effect and no status line, but it still marks the operation as
  // acked.
  const auto quiet = internal.ws(refused(47, "internal", "BTCUSDT"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->effect, Effect(NoEffect{}));
  EXPECT_TRUE(internal.snapshot.sheet_status->empty());
  EXPECT_TRUE(internal.protocol.in_flight.at(47).acked);
  // The refused operation counts as answered: a later acceptance only writes a status line.
  ASSERT_TRUE(internal.ws(accepted(47)));
  EXPECT_FALSE(internal.protocol.sheet_live);
  EXPECT_EQ(internal.snapshot.sheet_status->size(), 1u);
}

// An answer has to match both the id and the kind of an operation. With just a cancel-all under 48
// in flight, the sheet, snapshot and resume answers for 48 have the wrong kind, and the ids 99 and
// 77 are unknown.
TEST(Answers, ThatMatchNoOperationOfTheirKindChangeNothing) {
  Harness h;
  h.listed({"BTCUSDT"});
  // A probe: the completion step copies this notice from the protocol state into the snapshot, so
  // a snapshot without it shows that the step did not run.
  h.protocol.history_notice = "notice";
  ASSERT_TRUE(h.send(CancelAllRequest{48}));
  const auto before = h.snapshot;
  for (const std::string& text :
       {accepted(48), accepted(99), frame("sheet_snapshot", 48, "{}"),
        frame("resume_ack", 48, R"({"status":"ready","cursor":"c","retention_ms":1})"),
        frame("cancel_all_sheets_ack", 77, R"({"cancelled_count":0,"update_id":77})")}) {
    const auto outcome = h.ws(text);
    ASSERT_TRUE(outcome) << text;
    EXPECT_EQ(*outcome, Outcome{}) << text;
  }
  // Only the liveness stamps and the server clock moved; no completion step ran.
  EXPECT_FALSE(h.snapshot.history_notice);
  EXPECT_EQ(h.snapshot.sheet_status, before.sheet_status);
  // The cancel-all is still waiting, so an answer of the right kind could still match it.
  EXPECT_FALSE(h.protocol.in_flight.at(48).acked);
}

TEST(Answers, AnErrorFrameAlwaysCompletes) {
  Harness h;
  with_sheet_in_flight(h, 49);
  h.protocol.history_notice = "History is incomplete";
  // Without an id the error belongs to no operation, so the sheet stays unanswered. The notice
  // still reaches the snapshot, which shows that the completion step ran.
  const auto outcome = h.ws(frame("error", std::nullopt, R"({"code":"validation","detail":"d"})"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(h.snapshot.history_notice, "History is incomplete");
  EXPECT_FALSE(h.protocol.in_flight.at(49).acked);

  // With the sheet's id, the error frame acts like a refusing sheet_ack: it gives the same kind of
  // effect and marks the operation as acked.
  const auto matched =
      h.ws(frame("error", 49, R"({"code":"rate_limited","detail":"d","asset":"BTCUSDT"})"));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->effect,
            Effect(SheetRefusedEffect{"BTCUSDT", 49, wire::ApiErrorKind::rate_limited}));
  EXPECT_TRUE(h.protocol.in_flight.at(49).acked);
}

// A cancel-all answer clears the rows in both the snapshot and the protocol state and takes the
// sheet out of live. The record of the last accepted version stays, here 10, so its presence does
// not mean that quotes are live.
TEST(CancelAck, EmptiesTheRowsButKeepsTheLiveSheetRecord) {
  Harness h;
  with_sheet_in_flight(h, 50);
  ASSERT_TRUE(h.ws(accepted(50)));
  ASSERT_TRUE(h.send(CancelAllRequest{51}));
  const auto outcome =
      h.ws(frame("cancel_all_sheets_ack", 51, R"({"cancelled_count":1,"update_id":51})"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->effect, Effect(SheetAcceptedEffect{51}));
  // The finished cancel-all is removed, whereas an accepted sheet stays in the map with its acked
  // mark.
  EXPECT_FALSE(h.protocol.in_flight.contains(51));
  EXPECT_TRUE(h.snapshot.sheets.empty());
  EXPECT_TRUE(h.protocol.assets.empty());
  EXPECT_FALSE(h.protocol.sheet_live);
  EXPECT_EQ(h.snapshot.live_sheet->version, 10u);
  EXPECT_EQ(h.snapshot.sheet_status->front(), (SheetStatus{51, std::nullopt, "accepted"}));
}

TEST(SheetSnapshot, ReplacesTheRowsFromARead) {
  Harness h;
  // A value the recording does not contain, so the change to key_3 must come from the read.
  h.snapshot.device_key_id = "before";
  const auto body = wire::testing::fixture_value("ws_sheet_snapshot_live")["payload"];
  const auto outcome = h.http("/sheet", body.dump());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->sheet_loaded);
  EXPECT_TRUE(h.protocol.sheet_live);
  EXPECT_TRUE(h.protocol.sheet_known);
  EXPECT_EQ(h.snapshot.device_key_id, "key_3");
  EXPECT_EQ(h.snapshot.live_sheet, (LiveSheetMetadata{9, 1767225590000}));
  ASSERT_EQ(h.snapshot.sheets.size(), 2u);
  EXPECT_EQ(h.snapshot.sheets[0].symbol, "BTCUSDT");  // name order
  EXPECT_EQ(h.protocol.assets.size(), 2u);
  // An HTTP body moves neither the liveness stamps nor the server clock.
  EXPECT_FALSE(h.snapshot.last_live_message);
  EXPECT_FALSE(h.snapshot.server_clock);

  // An empty key id does not overwrite the known one, but the absent sheet is meaningful: it ends
  // the live sheet and clears the rows.
  const auto empty = h.http("/sheet", R"({"api_key_id":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(h.snapshot.device_key_id, "key_3");
  EXPECT_FALSE(h.snapshot.live_sheet);
  EXPECT_FALSE(h.protocol.sheet_live);
  EXPECT_TRUE(h.snapshot.sheets.empty());
}

TEST(SheetSnapshot, ARefusedSheetKeepsThePublishedSnapshot) {
  Harness h;
  // The request has no id of its own, so the id is read back from the frame text that send
  // returns.
  const auto id_of = [&] {
    return nlohmann::json::parse(h.send(GetSheetRequest{}).value())["id"].get<std::uint64_t>();
  };
  const std::uint64_t id = id_of();
  // Taken after the request was sent, so a difference could come only from the refused answer.
  const auto before = h.snapshot.to_text();
  EXPECT_EQ(h.ws(frame("sheet_snapshot", id,
                       R"({"api_key_id":"k","sheet":{"model":"other","ttl_s":12,"assets":{}}})"))
                .error(),
            "Exchange sent an invalid message");
  EXPECT_EQ(h.snapshot.to_text(), before);
  // The operation is gone although its answer was refused, so a later frame with this id would
  // find nothing to match.
  EXPECT_FALSE(h.protocol.in_flight.contains(id));
}

}  // namespace
}  // namespace exchange::protocol
