// Encoding client operations: the catalog checks, full sheets and partial updates, in-flight ids,
// and the helpers that build sheet operations.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/next_id.hpp"
#include "exchange/protocol/sheet_update.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// The encoding tests pass a request to Harness::send, compare the returned JSON text or error, and
// then look at what was recorded in protocol.in_flight. A call to listed supplies the catalog, and
// sheet_live with protocol.assets stands for the sheet already published, so the order of these
// steps decides which frame comes out. The remaining tests call the helpers that build, merge,
// check and compare sheet data directly. NEXT_ID outlives a single test, so its values are
// compared with an earlier reading instead of fixed numbers.
constexpr VolGrid kGrid{0.5, 0.48, 0.46, 0.44, 0.42, 0.4};

// Sets the grid, edge and size together, because a first sheet is refused when a row has just some
// of them.
Asset full(std::string symbol, double edge = 0.015, std::uint64_t size = 100) {
  Asset a;
  a.vol = kGrid;
  a.edge = edge;
  a.max_size = size;
  a.symbol = std::move(symbol);
  return a;
}

Asset withdrawn(std::string symbol) {
  Asset a;
  a.symbol = std::move(symbol);
  a.withdraw = true;
  return a;
}

// With no reason given, the frame has no reason key. The 12 is written as ttl_s in a full sheet
// and is absent from a sheet_update.
SheetRequest sheet(std::uint64_t id, std::vector<Asset> assets) {
  return SheetRequest{"std-v1", std::move(assets), std::nullopt, id, 12};
}

// Must agree with kGrid and the defaults of full, key order included, since the frame is compared
// as text.
constexpr const char* kBtcParams =
    R"({"vol":{"1m":0.5,"5m":0.48,"15m":0.46,"1h":0.44,"4h":0.42,"1d":0.4},"edge":0.015,"max_size":100})";

TEST(EncodeSheetMode, HeartbeatNeedsACatalogAndIsNeverInFlight) {
  Harness h;
  EXPECT_EQ(h.send(HeartbeatRequest{}).error(),
            "Waiting for a fresh exchange catalog before renewing quotes");
  h.listed({"BTCUSDT"});
  const std::uint64_t before = NEXT_ID.load();
  EXPECT_EQ(h.send(HeartbeatRequest{}).value(), R"({"type":"heartbeat","payload":{}})");
  EXPECT_TRUE(h.protocol.in_flight.empty());
  EXPECT_EQ(NEXT_ID.load(), before);
}

TEST(EncodeSheetMode, OnlyListedAssetsArePublished) {
  Harness h;
  EXPECT_EQ(h.send(sheet(901, {full("BTCUSDT")})).error(),
            "Waiting for a fresh exchange catalog before publishing quotes");
  h.listed({"BTCUSDT"});
  EXPECT_EQ(h.send(sheet(902, {full("BTCUSDT"), full("XRPUSDT")})).value(),
            std::string(R"({"type":"sheet","id":902,"payload":{"update_id":902,"model":"std-v1",)"
                        R"("ttl_s":12,"assets":{"BTCUSDT":)") +
                kBtcParams + "}}}");
  // The record holds the rows that were sent, so the unlisted XRPUSDT is missing here too.
  EXPECT_EQ(h.protocol.in_flight.at(902).assets, (std::vector<Asset>{full("BTCUSDT")}));
  // An unlisted row and an empty list end in the same error. Id 903 can be tried twice because a
  // refused sheet does not reserve it.
  for (auto assets : {std::vector<Asset>{full("XRPUSDT")}, std::vector<Asset>{}}) {
    EXPECT_EQ(h.send(sheet(903, assets)).error(),
              "No quoted assets are listed in the current exchange catalog");
  }
  EXPECT_FALSE(h.protocol.in_flight.contains(903));
}

TEST(EncodeSheetMode, AFullSheetCarriesTheListedRowsThenUpdatesCarryOnlyTheOperation) {
  Harness h;
  h.listed({"BTCUSDT", "ETHUSDT"});
  h.protocol.assets = {full("ETHUSDT", 0.02, 50), full("SOLUSDT")};  // SOL is no longer listed
  const auto first = h.send(sheet(911, {full("BTCUSDT")}));
  ASSERT_TRUE(first) << first.error();
  const auto sent = nlohmann::json::parse(*first);
  EXPECT_EQ(sent["type"], "sheet");
  EXPECT_EQ(sent["payload"]["assets"].size(),
            2u);  // ETH from the live rows, BTC from the operation
  // Live rows come first and the operation's rows follow, so ETH precedes BTC although the request
  // named BTC alone.
  EXPECT_EQ(h.protocol.in_flight.at(911).assets,
            (std::vector<Asset>{full("ETHUSDT", 0.02, 50), full("BTCUSDT")}));

  // Once the sheet is live, the frame carries the one changed field: the edge of 0.03 goes out
  // without the grid, the size, the model or the other live rows.
  h.protocol.sheet_live = true;
  Asset edge_only;
  edge_only.symbol = "ETHUSDT";
  edge_only.edge = 0.03;
  EXPECT_EQ(h.send(SheetRequest{"std-v1", {edge_only}, "wider", 912, 12}).value(),
            R"({"type":"sheet_update","id":912,"payload":{"reason":"wider","update_id":912,)"
            R"("assets":{"ETHUSDT":{"edge":0.03}}}})");
}

TEST(EncodeSheetMode, WithdrawalsGoAsUpdatesWithoutACatalog) {
  Harness h;
  const auto text = h.send(sheet(921, {withdrawn("BTCUSDT")}), true);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"type":"sheet_update","id":921,"payload":{"update_id":921,)"
                   R"("assets":{"BTCUSDT":null}}})");
  // The id is recorded, as at() would throw otherwise, but a withdrawal contributes no rows to it.
  EXPECT_TRUE(h.protocol.in_flight.at(921).assets.empty());
}

TEST(EncodeSheetMode, AnIdInFlightIsRefusedUntilItIsSixtySecondsOld) {
  Harness h;
  h.listed({"BTCUSDT"});
  ASSERT_TRUE(h.send(sheet(931, {full("BTCUSDT")})));
  EXPECT_EQ(h.send(CancelAllRequest{931}).error(), "Exchange request ID is already in use");
  // The refused cancel must leave the sheet's entry as it was, or a later reply to 931 would be
  // matched to the wrong kind.
  EXPECT_EQ(h.protocol.in_flight.at(931).kind, SentKind::sheet);
  // Tests both sides of the limit: at 59.999 s the id is still taken, and one millisecond later,
  // at exactly 60 s, it can be reused.
  h.clock.advance(59s + 999ms);
  EXPECT_EQ(h.send(CancelAllRequest{931}).error(), "Exchange request ID is already in use");
  h.clock.advance(1ms);
  EXPECT_EQ(h.send(CancelAllRequest{931}).value(),
            R"({"type":"cancel_all_sheets","id":931,"payload":{"update_id":931}})");
  EXPECT_EQ(h.protocol.in_flight.at(931).kind, SentKind::cancel_all);
}

TEST(EncodeSheetMode, ReadsAndResumeTakeNewIds) {
  Harness h;
  const std::uint64_t first = NEXT_ID.load();
  const auto get = h.send(GetSheetRequest{});
  ASSERT_TRUE(get);
  const auto id = nlohmann::json::parse(*get)["id"].get<std::uint64_t>();
  // The counter's current value may itself be the next id handed out, hence at least and not
  // greater than.
  EXPECT_GE(id, first);
  EXPECT_EQ(h.protocol.in_flight.at(id).kind, SentKind::get_sheet);
  const auto resume = nlohmann::json::parse(h.send(ResumeRequest{}).value());
  EXPECT_GT(resume["id"].get<std::uint64_t>(), id);
  EXPECT_EQ(resume["payload"], nlohmann::json::parse(R"({"cursor":null})"));
  // A refused cursor still spends its id.
  const std::uint64_t before = NEXT_ID.load();
  // A cursor of 512 characters is accepted and one of 513 is refused.
  EXPECT_FALSE(h.send(ResumeRequest{std::string(513, 'c')}));
  EXPECT_GT(NEXT_ID.load(), before);
  EXPECT_TRUE(h.send(ResumeRequest{std::string(512, 'c')}));
}

TEST(EncodeSheetMode, RefusedFramesWriteNothingInFlight) {
  Harness h;
  h.listed({"btc", "ETHUSDT"});
  // The lowercase symbol is in the catalog, so it passes the listing check and is refused by a
  // later one.
  Asset lower = full("btc");
  EXPECT_EQ(h.send(sheet(941, {lower})).error(), "Exchange sent an invalid message");
  Asset edge_only;
  edge_only.symbol = "ETHUSDT";
  edge_only.edge = 0.02;
  EXPECT_EQ(h.send(sheet(942, {edge_only})).error(), "Exchange sent an invalid message");
  Asset odd = full("ETHUSDT");
  // Without a grid the row relies on single points, and 2m is not one of the six grid keys, so the
  // whole frame is refused even though 1m is valid.
  odd.vol.reset();
  odd.points = {{"1m", 0.5}, {"2m", 0.5}};
  EXPECT_EQ(h.send(sheet(943, {odd}), true).error(), "Exchange sent an invalid message");
  EXPECT_EQ(h.send(SheetRequest{"std-v1", {full("ETHUSDT")}, "two\nlines", 944, 12}).error(),
            "Exchange sent an invalid message");
  EXPECT_TRUE(h.protocol.in_flight.empty());
}

TEST(SheetUpdate, TheLastReasonWinsAndAssetsFollowTheUpdates) {
  // The last update has no reason, which shows that a missing one does not clear "second" from the
  // update before it.
  std::vector<PartialSheetUpdate> updates(4);
  for (std::size_t i = 0; i < updates.size(); ++i) updates[i].symbol = "BTCUSDT";
  updates[0].reason = "first";
  updates[2].reason = "second";
  updates[1].edge = 0.02;
  const SheetRequest built = update(7, 12, updates);
  EXPECT_EQ(built.reason, "second");
  EXPECT_EQ(built.model, "std-v1");
  EXPECT_EQ(built.update_id, 7u);
  EXPECT_EQ(built.ttl_s, 12u);
  // Four updates for one symbol stay four rows; merging them is not done here.
  ASSERT_EQ(built.assets.size(), 4u);
  EXPECT_EQ(built.assets[1].edge, 0.02);
  EXPECT_FALSE(update(8, 12, {PartialSheetUpdate{}}).reason);
}

TEST(MergeAssets, ChangesWithdrawalsAndPoints) {
  Asset edge_only;
  edge_only.symbol = "ETHUSDT";
  edge_only.edge = 0.02;
  std::vector<Asset> target{full("ETHUSDT")};
  // Fields that are unset in the change keep their old values: the edge goes from 0.015 to 0.02
  // while the grid and the size of 100 stay.
  merge_assets(target, {edge_only});
  Asset expected = full("ETHUSDT", 0.02);
  EXPECT_EQ(target, std::vector<Asset>{expected});

  std::vector<Asset> empty;
  // A symbol the target lacks is appended as it is, even when incomplete.
  merge_assets(empty, {edge_only});
  EXPECT_EQ(empty, std::vector<Asset>{edge_only});

  // SOLUSDT appears twice so that the withdrawal has to remove both rows. The bare BTCUSDT row
  // before it changes nothing and adds no duplicate.
  std::vector<Asset> sol{full("SOLUSDT"), full("BTCUSDT"), full("SOLUSDT", 0.5)};
  Asset bare;
  bare.symbol = "BTCUSDT";
  merge_assets(sol, {bare});
  EXPECT_EQ(sol.size(), 3u);
  merge_assets(sol, {withdrawn("SOLUSDT")});
  EXPECT_EQ(sol, std::vector<Asset>{full("BTCUSDT")});

  Asset points;
  points.symbol = "BTCUSDT";
  // The 1m point overwrites slot 0 of the grid, while 7m matches no slot and is dropped without an
  // error.
  points.points = {{"1m", 0.9}, {"7m", 0.1}};
  merge_assets(sol, {points});
  EXPECT_EQ((*sol[0].vol)[0], 0.9);
  EXPECT_EQ((*sol[0].vol)[1], kGrid[1]);
  // Points need an existing grid to write into; a row without one is left unchanged and no grid is
  // created.
  std::vector<Asset> no_grid{edge_only};
  points.symbol = "ETHUSDT";
  merge_assets(no_grid, {points});
  EXPECT_EQ(no_grid, std::vector<Asset>{edge_only});
}

TEST(SheetReason, OneLineOfAtMost140Characters) {
  // Each é takes two bytes in UTF-8, so 280 bytes pass and the limit counts characters. One more
  // letter makes 141 and is refused.
  std::string wide;
  for (int i = 0; i < 140; ++i) wide += "é";
  EXPECT_EQ(sheet_reason(wide), wide);
  EXPECT_FALSE(sheet_reason(wide + "e"));
  EXPECT_EQ(sheet_reason(""), "");
  // Besides \n and \r, the Unicode line breaks U+0085, U+2028 and U+2029 are refused, as is the
  // invalid UTF-8 byte FF. The literals are split because b is a hex digit and would otherwise be
  // read as part of the escape.
  for (const char* broken : {"a\nb", "a\rb",
                             "a\xC2\x85"
                             "b",
                             "a\xE2\x80\xA8"
                             "b",
                             "a\xE2\x80\xA9"
                             "b",
                             "\xFF"}) {
    EXPECT_FALSE(sheet_reason(broken)) << broken;
  }
  EXPECT_EQ(sheet_reason("  spaced  "), "  spaced  ");
  EXPECT_EQ(http_cancel_body(42).dump(), R"({"update_id":42})");
}

TEST(AssetParams, CompareByValue) {
  const AssetParams a{"BTCUSDT", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 0.01, 5};
  AssetParams b = a;
  // Both spellings round to the same double, so the rows are equal.
  b.vol[0] = 0.10000000000000001;
  EXPECT_EQ(a, b);
  b.edge = -0.0;
  AssetParams zero = a;
  zero.edge = 0.0;
  EXPECT_EQ(b.edge, zero.edge);
  // NaN is unequal even to itself, so a row holding one differs from itself; a bytewise comparison
  // would call it equal.
  AssetParams nan = a;
  nan.vol[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);
}

TEST(ResolveLiveSheetVersion, TakesTheLargestVersionOfThisDevice) {
  ExchangeSnapshot snapshot;
  snapshot.live_sheet = LiveSheetMetadata{std::nullopt, 5};
  snapshot.device_key_id = "key_3";
  auto& rows = snapshot.history.edit();
  // The largest version, 7, sits in the middle, so taking the first or last row would fail.
  // Version 9 is larger but belongs to another key.
  for (std::uint64_t v : {3, 7, 5}) rows.push_back(History{0, v, {}, "key_3", {}, "", ""});
  rows.push_back(History{0, 9, {}, "other", {}, "", ""});
  ExchangeSnapshot resolved = snapshot;
  resolve_live_sheet_version(resolved);
  EXPECT_EQ(resolved.live_sheet, (LiveSheetMetadata{7, 5}));

  snapshot.device_key_id = "nobody";
  resolved = snapshot;
  resolve_live_sheet_version(resolved);
  EXPECT_FALSE(resolved.live_sheet->version);

  // A version that is already set is kept, although the history holds 7 for this key.
  snapshot.live_sheet->version = 1;
  snapshot.device_key_id = "key_3";
  resolved = snapshot;
  resolve_live_sheet_version(resolved);
  EXPECT_EQ(resolved.live_sheet->version, 1u);
}

}  // namespace
}  // namespace exchange::protocol
