// The fill, open-position and sheet-history rows (one JSON form for the snapshot and the
// checkpoint) and the small rows of the snapshot.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exchange/fill.hpp"
#include "exchange/history.hpp"
#include "exchange/protocol/wire/values.hpp"
#include "exchange/snapshot_rows.hpp"
#include "exchange/ticker/ticker_reference.hpp"
#include "util/json/json.hpp"

namespace exchange {
namespace {

using util::json::decode_text;
using util::json::to_text;
using util::json::to_value;

// The thousandths are padded to three digits, so 5 gives "0.005" and 1001 gives "1.001"; 12345
// splits into 12 dollars and 345 thousandths.
TEST(FillPrice, ThousandthsBelowAndFromOneDollar) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {5, "0.005"},
      {425, "0.425"},
      {999, "0.999"},
      {1, "0.001"},
      // From one dollar on the whole dollars come first, never "0.1000".
      {1000, "1.000"},
      {1001, "1.001"},
      {12345, "12.345"}};
  for (const auto& [thousandths, text] : cases) EXPECT_EQ(fill_price(thousandths), text);
}

// The whole text is compared, not the parsed values, because key order is part of the form and the
// "≥" of the contract must come out as it is, not as an escape.
TEST(FillRow, WritesEveryKeyInOrderAndReadsBackTheSameText) {
  const Fill fill{7, "BTC ≥ 65,000 at 14:05 UTC", 3, "0.425", "0.0025", "maker"};
  const std::string text = to_text(fill);
  EXPECT_EQ(text, R"({"id":7,"contract":"BTC ≥ 65,000 at 14:05 UTC","size":3,"price":"0.425",)"
                  R"("fee":"0.0025","role":"maker"})");
  EXPECT_EQ(to_text(decode_text<Fill>(text).value()), text);

  // money counts in millionths of a dollar, so 2,000,000 becomes "2.00". The fill is nested with
  // the same text it has on its own.
  const OpenPosition position{fill, protocol::wire::money(2'000'000)};
  EXPECT_EQ(to_text(position), R"({"fill":)" + text + R"(,"locked":"2.00"})");
  EXPECT_EQ(decode_text<OpenPosition>(to_text(position)).value(), position);
}

// The role alone may be missing: it reads as empty text and is then written out, so a row without
// it gains the key on its first rewrite. The unknown "x" is lost there.
TEST(FillRow, MissingRoleReadsEmptyAndUnknownKeysAreDropped) {
  const auto read =
      decode_text<Fill>(R"({"id":1,"contract":"c","size":2,"price":"0.5","fee":"0.00","x":[1]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->role, "");
  EXPECT_EQ(to_text(*read),
            R"({"id":1,"contract":"c","size":2,"price":"0.5","fee":"0.00","role":""})");
}

// A bad row fails as a whole instead of being read with defaults. A repeated key is refused even
// though both values agree, and the last row's id is 2^64, one more than an unsigned 64-bit number
// can hold.
TEST(FillRow, RefusesWhatTheCheckpointMustNotAccept) {
  const char* cases[] = {
      R"({"contract":"c","size":2,"price":"0.5","fee":"0"})",                // no id
      R"({"id":1,"size":2,"price":"0.5","fee":"0"})",                        // no contract
      R"({"id":1,"contract":"c","price":"0.5","fee":"0"})",                  // no size
      R"({"id":1,"contract":"c","size":2,"fee":"0"})",                       // no price
      R"({"id":1,"contract":"c","size":2,"price":"0.5"})",                   // no fee
      R"({"id":1,"contract":"c","size":-2,"price":"0.5","fee":"0"})",        // negative
      R"({"id":1,"contract":"c","size":2.5,"price":"0.5","fee":"0"})",       // fraction
      R"({"id":"1","contract":"c","size":2,"price":"0.5","fee":"0"})",       // id as text
      R"({"id":1,"id":1,"contract":"c","size":2,"price":"0.5","fee":"0"})",  // given twice
      R"({"id":18446744073709551616,"contract":"c","size":2,"price":"0.5","fee":"0"})",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_text<Fill>(text)) << text;
  EXPECT_FALSE(decode_text<OpenPosition>(R"({"locked":"1.00"})"));
  // The fill here is valid, so what is refused is the absent "locked".
  EXPECT_FALSE(decode_text<OpenPosition>(
      R"({"fill":{"id":1,"contract":"c","size":2,"price":"0.5","fee":"0"}})"));
}

TEST(HistoryRow, LeavesOutAbsentTextsAndReadsDefaults) {
  // sentAt and createdAt name the same moment, once in milliseconds since 1970 and once as text;
  // the row carries both as they were given.
  const History full{1767225600000,          3,          "desk", "key_1", "2026-01-01T00:00:00Z",
                     "No parameter changes", "rebalance"};
  EXPECT_EQ(
      to_text(full),
      R"({"sentAt":1767225600000,"version":3,"keyName":"desk","apiKeyId":"key_1",)"
      R"("createdAt":"2026-01-01T00:00:00Z","changed":"No parameter changes","reason":"rebalance"})");
  EXPECT_EQ(decode_text<History>(to_text(full)).value(), full);

  // A null keyName and an absent apiKeyId both read as no value, and both are left out when
  // written. A missing sentAt is different: it reads as 0 and is written as 0. An empty "changed"
  // is accepted, while a missing one is refused below.
  const auto bare =
      decode_text<History>(R"({"version":4,"keyName":null,"changed":"","reason":"r"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->sent_at, 0u);
  EXPECT_FALSE(bare->key_name);
  EXPECT_EQ(to_text(*bare), R"({"sentAt":0,"version":4,"changed":"","reason":"r"})");

  for (const char* text : {R"({"changed":"","reason":"r"})", R"({"version":1,"reason":"r"})",
                           R"({"version":1,"changed":""})",
                           R"({"version":1,"changed":"","reason":"r","reason":"r"})"}) {
    EXPECT_FALSE(decode_text<History>(text)) << text;
  }
}

TEST(SnapshotRows, WriteTheirKeysInOrderWithNulls) {
  // JSON has no NaN, so an undefined volatility has to be written as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_text(SheetWithdrawalStatus{"pending", std::nullopt}),
            R"({"state":"pending","error":null})");
  EXPECT_EQ(
      to_text(SheetWithdrawalStatus{
          "failed", "Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP."}),
      R"({"state":"failed","error":"Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP."})");
  // The trailing 9 is the generation, which stays inside the program and does not appear in the
  // text.
  EXPECT_EQ(to_text(FeedState{"BTCUSDT", FeedLiveness::paused, "2026-01-01T00:00:00Z", 9}),
            R"({"symbol":"BTCUSDT","status":"paused","since":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(to_text(SheetStatus{12, std::nullopt, "accepted"}),
            R"({"updateId":12,"symbol":null,"status":"accepted"})");
  EXPECT_EQ(to_text(RealizedVol{"BTCUSDT", nan}), R"({"symbol":"BTCUSDT","value":null})");
  // The vol 1.0 keeps its decimal point, and the absent realised volatility is written as null
  // rather than left out as in History.
  EXPECT_EQ(
      to_text(Sheet{"ETHUSDT", {0.5, 0.5, 0.6, 0.7, 0.8, 1.0}, 0.02, 5, std::nullopt}),
      R"({"symbol":"ETHUSDT","vol":[0.5,0.5,0.6,0.7,0.8,1.0],"edge":0.02,"size":5,"realizedVol":null})");
  EXPECT_EQ(to_text(LiveSheetMetadata{}), R"({"version":null,"sentAt":null})");
  EXPECT_EQ(to_text(ticker::TickerReference{65000.5, 29450000}),
            R"({"price":65000.5,"newestMinute":29450000})");
}

// Absence is shown in two ways: without pots the key is missing altogether, but inside pots an
// absent withdrawable is written as null next to its status.
TEST(SnapshotRows, AccountLeavesOutAbsentPotsInTextAndValue) {
  Account account{"10.00", "2.50", "-0.0025", "1.00", std::nullopt};
  const char* bare =
      R"({"balance":"10.00","lockedCollateral":"2.50","todayProfit":"-0.0025","allTimeProfit":"1.00"})";
  EXPECT_EQ(to_text(account), bare);
  EXPECT_EQ(to_value(account), nlohmann::json::parse(bare));
  account.pots = AccountPots{"1.00", "0.00", "9.00", std::nullopt,
                             protocol::wire::WithdrawableStatus::unavailable};
  EXPECT_EQ(
      to_text(account),
      R"({"balance":"10.00","lockedCollateral":"2.50","todayProfit":"-0.0025","allTimeProfit":"1.00",)"
      R"("pots":{"pnl":"1.00","credit":"0.00","deposit":"9.00","withdrawable":null,)"
      R"("withdrawableStatus":"unavailable"}})");
  // A value tree keeps its keys sorted.
  EXPECT_EQ(util::json::dump(to_value(Price{"BTCUSDT", "65000.5"})),
            R"({"price":"65000.5","symbol":"BTCUSDT"})");
}

}  // namespace
}  // namespace exchange
