// What the protocol state derives from decoded records: a sheet's quoted assets, a checked close
// series, a contract's display form, and the acknowledgment of the HTTP cancel-all fallback.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/wire/contract.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "exchange/protocol/wire/market.hpp"
#include "exchange/protocol/wire/sheet.hpp"
#include "fixtures.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

using nlohmann::json;

constexpr const char* kInvalidConversion = "Exchange sent an invalid message";

// Decoding has to succeed even for a broken sheet, since value() is taken here without a check.
// The refusals in the tests below come from sheet(), which reads the raw JSON later.
SheetSnapshot snapshot_with(json sheet) {
  return util::json::decode<SheetSnapshot>(json{{"sheet", std::move(sheet)}}).value();
}

// Returns a copy, so a test can edit the sheet without affecting the next one.
json live_sheet() { return testing::fixture_value("ws_sheet_snapshot_live")["payload"]["sheet"]; }

TEST(Sheet, TurnsTheLiveSheetIntoQuotedAssetsInNameOrder) {
  const auto assets = sheet(snapshot_with(live_sheet())).value();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0],
            (Asset{VolGrid{0.5, 0.48, 0.46, 0.44, 0.42, 0.4}, 0.015, 100, "BTCUSDT", {}, false}));
  EXPECT_EQ(assets[1].symbol, "ETHUSDT");

  // No sheet at all and a sheet with no assets both give an empty list, not an error. This is
  // looser than the outgoing check, which refuses a full sheet without assets.
  EXPECT_TRUE(sheet(SheetSnapshot{}).value().empty());
  json empty = live_sheet();
  empty["assets"] = json::object();
  EXPECT_TRUE(sheet(snapshot_with(empty)).value().empty());
}

TEST(Sheet, ChecksModelTtlAndShapeButNotTheValues) {
  // Applies one change to a fresh copy of the live sheet, so each line below stands alone.
  const auto with = [](std::function<void(json&)> change) {
    json s = live_sheet();
    change(s);
    return sheet(snapshot_with(s));
  };
  EXPECT_TRUE(with([](json& s) { s["ttl_s"] = 60; }));
  EXPECT_EQ(with([](json& s) { s["ttl_s"] = 0; }).error(), kInvalidConversion);
  EXPECT_EQ(with([](json& s) { s["ttl_s"] = 61; }).error(), kInvalidConversion);
  EXPECT_EQ(with([](json& s) { s["model"] = "std-v2"; }).error(), kInvalidConversion);
  EXPECT_EQ(with([](json& s) { s["assets"] = json::array(); }).error(), kInvalidConversion);
  // One incomplete asset refuses the whole sheet, although ETHUSDT is still intact.
  EXPECT_EQ(with([](json& s) { s["assets"]["BTCUSDT"].erase("edge"); }).error(), kInvalidConversion);
  EXPECT_EQ(with([](json& s) { s["assets"]["BTCUSDT"]["vol"].erase("4h"); }).error(), kInvalidConversion);
  // A max_size written as 3.0 is a floating-point number in JSON terms and is not taken as an
  // integer. The other direction is allowed: an integer serves as a vol or an edge.
  EXPECT_EQ(with([](json& s) { s["assets"]["BTCUSDT"]["max_size"] = 3.0; }).error(), kInvalidConversion);
  // An array can stand for an asset when it lists vol, edge and max_size in that order, as the
  // ETHUSDT case below does. Two plain numbers do not fit that shape.
  EXPECT_EQ(with([](json& s) { s["assets"]["BTCUSDT"] = json::array({1, 2}); }).error(), kInvalidConversion);

  // Names that break the rule are skipped; the others stay.
  const auto skipped = with([](json& s) {
    // Both new entries copy a valid body, so only their names can cause the skip: one is in lower
    // case, the other starts with a digit.
    s["assets"]["btcusdt"] = s["assets"]["BTCUSDT"];
    s["assets"]["1INCH"] = s["assets"]["BTCUSDT"];
    s["assets"].erase("BTCUSDT");
  });
  ASSERT_EQ(skipped.value().size(), 1u);
  EXPECT_EQ(skipped->front().symbol, "ETHUSDT");

  // These values show that reading checks the shape and not the range. A vol of 12 is returned as
  // it stands, though validate would refuse to send anything above 10.
  const auto loose = with([](json& s) {
    auto& btc = s["assets"]["BTCUSDT"];
    btc["vol"]["1d"] = 1;    // an integer reads as 1.0
    btc["vol"]["1m"] = 12;   // out of range, read without complaint
    btc["vol"]["2m"] = 0.4;  // an extra point, ignored
    btc["edge"] = 0;
    s["assets"]["ETHUSDT"] = json::array({s["assets"]["ETHUSDT"]["vol"], 0.5, 7});
  });
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ((*loose)[0].vol, (VolGrid{12, 0.48, 0.46, 0.44, 0.42, 1.0}));
  EXPECT_EQ((*loose)[0].edge, 0.0);
  EXPECT_EQ((*loose)[1].edge, 0.5);
  EXPECT_EQ((*loose)[1].max_size, 7u);
}

Candle candle(std::int64_t open, std::int64_t end, std::string close) {
  return Candle{Source::binance_spot, "BTCUSDT", open, end, std::move(close)};
}

TEST(Closes, GivesMinutesAndClosesInOrder) {
  Closes series{Source::binance_spot, "BTCUSDT", 1, {}};
  EXPECT_TRUE(closes(series).value().empty());
  series.candles = {candle(60000, 120000, "0.01"), candle(120000, 180000, "64000.50")};
  // The minute is the candle's end divided by 60000: the candle from 60000 to 120000 gives 2. The
  // close text becomes a double, so 64000.50 equals 64000.5.
  EXPECT_EQ(closes(series).value(), (std::vector<MinuteClose>{{2, 0.01}, {3, 64000.5}}));
}

TEST(Closes, RefusesBrokenCandles) {
  // Wraps a single candle in a BTCUSDT spot series, so a candle with another asset or source
  // contradicts the series around it.
  const auto one = [](Candle c) {
    return closes(Closes{Source::binance_spot, "BTCUSDT", 1, {std::move(c)}});
  };
  // Each candle breaks one rule. The one that opens at 2^53 - 1 is exactly 60000 ms long but
  // starts 991 ms past a whole minute. The two very long closes are well-formed decimals, about
  // 1e-401 and 1e400, which a double cannot hold: the first would become zero and the second
  // infinity.
  const struct {
    const char* what;
    Candle candle;
  } cases[] = {
      {"open_time off the minute", candle(30000, 90000, "1")},
      {"59999 ms long", candle(60000, 119999, "1")},
      {"open_time -60000", candle(-60000, 0, "1")},
      {"open_time 2^53 - 1 is off the minute", candle(9007199254740991, 9007199254800991, "1")},
      {"close 0", candle(60000, 120000, "0")},
      {"close 0.0", candle(60000, 120000, "0.0")},
      {"close 027000", candle(60000, 120000, "027000")},
      {"close -1", candle(60000, 120000, "-1")},
      {"close too small for binary64", candle(60000, 120000, "0." + std::string(400, '0') + "1")},
      {"close too large for binary64", candle(60000, 120000, "1" + std::string(400, '0'))},
      {"another asset", Candle{Source::binance_spot, "ETHUSDT", 60000, 120000, "1"}},
      {"another source", Candle{Source::binance_usdm_perp, "BTCUSDT", 60000, 120000, "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.candle).error(), kInvalidConversion) << c.what;

  // Open times must rise strictly, so an equal one is refused just like an earlier one.
  Closes twice{
      Source::binance_spot, "BTCUSDT", 1, {candle(60000, 120000, "1"), candle(60000, 120000, "2")}};
  EXPECT_EQ(closes(twice).error(), kInvalidConversion);
  Closes backwards{Source::binance_spot,
                   "BTCUSDT",
                   1,
                   {candle(120000, 180000, "1"), candle(60000, 120000, "2")}};
  EXPECT_EQ(closes(backwards).error(), kInvalidConversion);
}

Contract contract_with(std::string op, std::int64_t T) {
  return Contract{
      "binary", "all", {Leg{Source::binance_spot, "BTCUSDT", std::move(op), "64000.5", T}}};
}

TEST(ContractDisplay, ShowsTheSingleLeg) {
  // The time is in milliseconds and is shown as UTC text to the second. The last field is true for
  // the operator <= and false for >=.
  EXPECT_EQ(contract(contract_with("<=", 1700000040000)).value(),
            (ContractDisplay{"BTCUSDT", "64000.5", "2023-11-14T22:14:00Z", true}));
  EXPECT_FALSE(contract(contract_with(">=", 0)).value().below);
  EXPECT_TRUE(validate_contract(contract_with(">=", 9007199254740991)));
  // Within the contract check, beyond the UTC text.
  EXPECT_TRUE(validate_contract(contract_with(">=", 253402300800000)));
  // This is the first millisecond of the year 10000, which no longer fits a four-digit year. The
  // contract check passes it, so a valid contract can still have no display form.
  EXPECT_EQ(contract(contract_with(">=", 253402300800000)).error(), kInvalidConversion);
  // Only the operator is wrong here, since time 0 was accepted above with >=.
  EXPECT_EQ(contract(contract_with("=", 0)).error(), kInvalidConversion);
}

TEST(CancelAckFromBody, RefusesARepeatedKeyThatAFrameWouldMerge) {
  // The count comes first in CancelAck and the update_id second, the reverse of the JSON below.
  EXPECT_EQ(read_cancel_ack(testing::fixture("http_post_sheets_cancel_all_basic")).value(),
            (CancelAck{2, 45}));
  EXPECT_EQ(read_cancel_ack(R"({"update_id": 7, "cancelled_count": 1, "extra": [1]})").value(),
            (CancelAck{1, 7}));
  // The first body repeats update_id with the same value, so the repeat itself is what is refused.
  // The others lack a member, have text after the object, are empty, or hold null.
  for (const char* body :
       {R"({"update_id": 7, "cancelled_count": 1, "update_id": 7})", R"({"update_id": 7})",
        R"({"update_id": 7, "cancelled_count": 1} x)", "", "null"}) {
    EXPECT_EQ(read_cancel_ack(body).error(), kInvalidConversion) << body;
  }
}

}  // namespace
}  // namespace exchange::protocol::wire
