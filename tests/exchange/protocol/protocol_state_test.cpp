// The protocol state's lifecycle, the steps common to every message, the snapshot changes and the
// live messages that need no account replay (feed status, recent closes, account snapshots), with a
// golden snapshot of a scripted connection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exchange/protocol/change.hpp"
#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::Harness;
using testing::kServerTs;

// Without the opt-in the address is returned unchanged. With it, the parameter follows & when the
// address already has a query and ? when it has none.
TEST(ClientProtocol, WebsocketUrlAddsTheOptIn) {
  Harness h;
  EXPECT_EQ(h.protocol.websocket_url("wss://api.veltrano.example/v1/ws?a=1"),
            "wss://api.veltrano.example/v1/ws?a=1");
  h.protocol.custom_rfqs = true;
  EXPECT_EQ(h.protocol.websocket_url("wss://api.veltrano.example/v1/ws?a=1"),
            "wss://api.veltrano.example/v1/ws?a=1&custom_rfqs=v1");
  EXPECT_EQ(h.protocol.websocket_url("ws://127.0.0.1:9/v1/ws"),
            "ws://127.0.0.1:9/v1/ws?custom_rfqs=v1");
}

// A new connection forgets the operations in flight, the account, the listed assets and the sheet
// flags, because these have to be learned again from the server. The opt-in, the notice, the
// positions revision and the sheet parameters outlive it.
TEST(ClientProtocol, ConnectedResetsWhatBelongsToOneConnection) {
  Harness h;
  EXPECT_EQ(h.protocol.generation, 0u);
  h.listed({"BTCUSDT"});
  h.protocol.custom_rfqs = true;
  h.protocol.history_notice = "kept";
  h.protocol.sheet_live = h.protocol.sheet_known = true;
  h.protocol.positions_revision = 3;
  h.protocol.sheet_params[{"k", 1}] = nullptr;
  ASSERT_TRUE(h.send(CancelAllRequest{3001}));
  // Moving the clock makes the time of connected() differ from the time the harness was made, so
  // the stamp below cannot match by accident.
  h.clock.advance(5s);
  h.protocol.connected();
  EXPECT_EQ(h.protocol.generation, 1u);
  EXPECT_TRUE(h.protocol.in_flight.empty());
  EXPECT_FALSE(h.protocol.account_id);
  EXPECT_FALSE(h.protocol.listed_assets);
  EXPECT_FALSE(h.protocol.sheet_live || h.protocol.sheet_known);
  EXPECT_EQ(h.protocol.last_message_at, h.clock.now());
  EXPECT_EQ(h.protocol.history_notice, "kept");
  EXPECT_TRUE(h.protocol.custom_rfqs);
  EXPECT_EQ(h.protocol.positions_revision, 3u);
  EXPECT_EQ(h.protocol.sheet_params.size(), 1u);
  h.protocol.connected();
  EXPECT_EQ(h.protocol.generation, 2u);
  // An answer to an operation of the earlier connection matches nothing.
  const auto late =
      h.ws(frame("cancel_all_sheets_ack", 3001, R"({"cancelled_count":0,"update_id":3001})"));
  // A late answer is not an error: it is accepted and has no effect, so the new connection stays
  // up.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->effect, Effect(NoEffect{}));
}

TEST(ClientProtocol, EveryFrameStampsLivenessAndAdvancesTheServerClock) {
  Harness h;
  h.protocol.connected();
  h.clock.advance(2s);
  ASSERT_TRUE(h.ws(R"({"type":"heartbeat","id":null,"payload":{"server_ts":5000}})"));
  EXPECT_EQ(h.snapshot.last_live_message, (LastLiveMessage{1, h.clock.now()}));
  EXPECT_EQ(h.protocol.last_live_message_at, h.clock.now());
  EXPECT_EQ(h.snapshot.server_clock, (ServerClock{5000, h.clock.now()}));
  h.clock.advance(300ms);
  // The server clock runs on between frames: 5000 plus the 300 ms that passed gives 5300, and the
  // frame's older 4000 cannot pull it back. The unknown frame type is accepted too, since unknown
  // messages must not end the connection.
  ASSERT_TRUE(h.ws(frame("something_new", std::nullopt, "{}", std::nullopt, 4000)));
  EXPECT_EQ(h.snapshot.server_clock->reading, 5300);  // never backwards
}

TEST(ClientProtocol, PrivateEventsBeforeTheCatalogEndTheConnection) {
  Harness h;
  const std::string fill = wire::testing::fixture("ws_fill_requester");
  const auto before = h.snapshot.to_text();
  EXPECT_EQ(h.ws(fill).error(), "Private event arrived before catalog");
  // Comparing the whole text shows that the refusal comes before the fill has changed the
  // snapshot.
  EXPECT_EQ(h.snapshot.to_text(), before);
}

TEST(ClientProtocol, FeedStatusKeepsOneEntryPerAssetNewestLast) {
  Harness h;
  h.protocol.connected();
  const auto status = [](const char* asset, const char* state, std::int64_t since) {
    return frame("feed_status", std::nullopt,
                 std::string(R"({"asset":")") + asset + R"(","status":")" + state +
                     R"(","since":)" + std::to_string(since) + "}");
  };
  ASSERT_TRUE(h.ws(status("BTCUSDT", "paused", 1000)));
  ASSERT_TRUE(h.ws(status("ETHUSDT", "live", 0)));
  // The second status for BTCUSDT removes its old entry and goes to the end, which is why ETHUSDT
  // comes first below.
  ASSERT_TRUE(h.ws(status("BTCUSDT", "live", 1767225600000)));
  // The times arrive as milliseconds and are stored as UTC text: 0 becomes 1970-01-01T00:00:00Z.
  EXPECT_EQ(h.snapshot.feed_status,
            (std::vector<FeedState>{{"ETHUSDT", FeedLiveness::live, "1970-01-01T00:00:00Z", 1},
                                    {"BTCUSDT", FeedLiveness::live, "2026-01-01T00:00:00Z", 1}}));
  // Status words are case-sensitive, and an unknown one fails the frame.
  EXPECT_FALSE(h.ws(status("BTCUSDT", "Live", 0)));
}

TEST(ClientProtocol, RecentClosesBecomeAnEffect) {
  Harness h;
  const auto outcome = h.ws(wire::testing::fixture("ws_recent_closes_two"));
  ASSERT_TRUE(outcome) << outcome.error();
  const auto* closes = std::get_if<ClosesEffect>(&outcome->effect);
  // get_if gives null when the effect is of another kind, so the test has to stop here before the
  // pointer is used.
  ASSERT_NE(closes, nullptr);
  EXPECT_EQ(closes->closes.size(), 2u);
}

TEST(ClientProtocol, AccountSnapshotsAreMonotonicPerConnection) {
  Harness h;
  // The optional pots text is inserted raw before the closing brace, so it must start with a
  // comma.
  const auto account = [](const char* id, std::int64_t as_of, std::int64_t available,
                          const char* pots = "") {
    return frame("account_snapshot", std::nullopt,
                 std::string(R"({"account_id":")") + id + R"(","as_of":)" + std::to_string(as_of) +
                     R"(,"utc_day":"2026-01-01","available":)" + std::to_string(available) +
                     R"(,"locked":2500000,"profit_today":-2500,"profit_all_time":10)" + pots + "}");
  };
  ASSERT_TRUE(h.ws(account("acct_1", 100, 1500000)));
  // Amounts arrive as whole millionths and are written with at least two decimals, further
  // trailing zeros dropped: 1500000 gives 1.50, -2500 gives -0.0025 and 10 gives 0.00001.
  EXPECT_EQ(h.snapshot.account, (Account{"1.50", "2.50", "-0.0025", "0.00001", std::nullopt}));
  // An older snapshot (99 after 100) is accepted as a frame but not applied, so the balance stays.
  ASSERT_TRUE(h.ws(account("acct_1", 99, 9)));
  EXPECT_EQ(h.snapshot.account->balance, "1.50");
  // An equal time is applied, so just strictly older snapshots are dropped. This lets the pots
  // arrive with the same as_of.
  ASSERT_TRUE(h.ws(account("acct_1", 100, 1234567,
                           R"(,"pots":{"pnl":1,"credit":0,"deposit":5000000,"withdrawable":null,)"
                           R"("withdrawable_status":"unavailable"})")));
  EXPECT_EQ(h.snapshot.account->balance, "1.234567");
  EXPECT_EQ(h.snapshot.account->pots, (AccountPots{"0.000001", "0.00", "5.00", std::nullopt,
                                                   wire::WithdrawableStatus::unavailable}));
  // Once an account is bound to the connection, a snapshot for another one is an error rather than
  // something to skip.
  h.protocol.account_id = "acct_2";
  EXPECT_EQ(h.ws(account("acct_1", 101, 0)).error(),
            "Account snapshot did not match this connection");
}

TEST(SnapshotChange, PricesKeepTheirPlaceAndMoveTheirTime) {
  ExchangeSnapshot s;
  apply(PriceChange{"BTCUSDT", "65000.5"}, s, 10);
  apply(PriceChange{"ETHUSDT", "3000"}, s, 11);
  apply(PriceChange{"BTCUSDT", "65001"}, s, 12);
  // The same price again changes no row but still moves the time, from 12 to 13, so an unchanged
  // price does not look stale.
  apply(PriceChange{"BTCUSDT", "65001"}, s, 13);
  EXPECT_EQ(s.prices, (std::vector<Price>{{"BTCUSDT", "65001"}, {"ETHUSDT", "3000"}}));
  EXPECT_EQ(s.price_updated_at,
            (std::map<std::string, std::uint64_t>{{"BTCUSDT", 13}, {"ETHUSDT", 11}}));
}

TEST(SnapshotChange, FillRowsReadAsOneLine) {
  // The flag selects the sign, ≥ for false and ≤ for true. Thousands are grouped, a fraction is
  // kept, and a trailing point is dropped. A time that does not read as a timestamp is shown as it
  // stands, as with "soon" or an X in place of the T.
  const std::pair<wire::ContractDisplay, const char*> cases[] = {
      {{"BTCUSDT", "65000", "2026-01-01T14:05:00Z", false}, "BTC ≥ 65,000 at 14:05 UTC"},
      {{"ETHUSDT", "1234567.25", "2026-01-01T14:05:00.5Z", true},
       "ETH ≤ 1,234,567.25 at 14:05 UTC"},
      {{"DOGEUSDT", "999", "soon", false}, "DOGEUSDT ≥ 999 at soon"},
      {{"BTCUSDT", "1000.", "2026-01-01X14:05:00Z", false}, "BTC ≥ 1,000 at 2026-01-01X14:05:00Z"},
  };
  for (const auto& [contract, line] : cases) EXPECT_EQ(contract_line(contract), line);

  ExchangeSnapshot s;
  apply(FillChange{cases[0].first, 1, 2, "0.500", "0.00", "maker"}, s, 0);
  apply(FillChange{cases[1].first, 2, 1, "0.400", "0.01", "requester"}, s, 0);
  // This fill repeats id 1, so it replaces the first row instead of adding a third; the contract
  // and the quantity of 3 are the new ones.
  apply(FillChange{cases[2].first, 1, 3, "0.300", "0.00", "maker"}, s, 0);
  ASSERT_EQ(s.fills->size(), 2u);
  EXPECT_EQ((*s.fills)[0], (Fill{1, "DOGEUSDT ≥ 999 at soon", 3, "0.300", "0.00", "maker"}));
  EXPECT_EQ((*s.fills)[1].id, 2u);
}

TEST(SnapshotChange, SheetRowsAndStatusLines) {
  ExchangeSnapshot s;
  s.realized_vol = {{"BTCUSDT", 0.7}};
  Asset btc;
  btc.symbol = "BTCUSDT";
  btc.vol = VolGrid{1, 2, 3, 4, 5, 6};
  btc.edge = 0.01;
  btc.max_size = 4;
  Asset no_edge = btc;
  no_edge.symbol = "ETHUSDT";
  // A row without an edge is incomplete, so the published list leaves it out and contains BTCUSDT
  // alone.
  no_edge.edge.reset();
  apply(SheetsChange{{btc, no_edge}}, s, 0);
  // The last value, 0.7, is not in the asset: it is joined in from realized_vol by symbol.
  EXPECT_EQ(s.sheets, (std::vector<Sheet>{{"BTCUSDT", {1, 2, 3, 4, 5, 6}, 0.01, 4, 0.7}}));
  // One more than the list holds: of 41 lines the newest 40 stay, newest first, so id 41 is at the
  // front and id 1 has fallen off the end.
  for (std::uint64_t id = 1; id <= 41; ++id) {
    EXPECT_EQ(apply(SheetAcceptedChange{id, false}, s, 0), Effect(SheetAcceptedEffect{id}));
  }
  ASSERT_EQ(s.sheet_status->size(), 40u);
  EXPECT_EQ(s.sheet_status->front().update_id, 41u);
  EXPECT_EQ(s.sheet_status->back().update_id, 2u);
  const auto refused =
      apply(SheetRefusedChange{std::nullopt, 42, wire::ApiErrorKind::intent_unavailable}, s, 0);
  EXPECT_EQ(refused,
            Effect(SheetRefusedEffect{std::nullopt, 42, wire::ApiErrorKind::intent_unavailable}));
  // The effect keeps the error kind for code to act on, while the status line carries a sentence
  // for the user.
  EXPECT_EQ(s.sheet_status->front(),
            (SheetStatus{42, std::nullopt, "Intent service unavailable. Try again later."}));
}

TEST(Harness, AScriptedConnectionMatchesItsGoldenSnapshot) {
  Harness h;
  h.protocol.connected();
  h.listed({"BTCUSDT", "ETHUSDT"});
  // Accepting a sheet asks for this read, so its body has to be registered before the
  // acknowledgment arrives.
  h.bodies["/sheets/history?limit=50"] = wire::testing::fixture("http_get_sheets_history_basic");
  ASSERT_TRUE(h.ws(frame("feed_status", std::nullopt,
                         R"({"asset":"BTCUSDT","status":"live","since":1767225000000})")));
  ASSERT_TRUE(h.ws(wire::testing::fixture("ws_account_snapshot_pots")));
  ASSERT_TRUE(
      h.http("/sheet", wire::testing::fixture_value("ws_sheet_snapshot_live")["payload"].dump()));
  // Just the symbol and the edge are set, a partial change sent after the full sheet has been
  // loaded above.
  Asset wider;
  wider.symbol = "ETHUSDT";
  wider.edge = 0.03;
  ASSERT_TRUE(h.send(SheetRequest{"std-v1", {wider}, "wider", 4001, 12}));
  const auto ack =
      h.ws(frame("sheet_ack", 4001,
                 R"({"status":"accepted","update_id":4001,"sheet_id":"sheet_7",)"
                 R"("expires_at":1767225612000,"version":10,"updated_at":1767225599995})"));
  ASSERT_TRUE(ack) << ack.error();
  // A read without a registered body would be left over here. Checking this first separates a gap
  // in the script from a real difference in the golden snapshot.
  EXPECT_TRUE(h.unanswered.empty());
  h.expect_golden("scripted_connection");
}

}  // namespace
}  // namespace exchange::protocol
