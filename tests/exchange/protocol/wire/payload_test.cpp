// The per-kind reading and checks of a payload, the same for frames and HTTP bodies.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "exchange/protocol/wire/decode.hpp"
#include "fixtures.hpp"
#include "util/json/json.hpp"

namespace exchange::protocol::wire {
namespace {

using nlohmann::json;
using testing::fixture_value;

// Compared as exact text: a refused case in a `run` table must carry this sentence, not just fail.
// Rewording it in the decoder therefore breaks the refusing rows throughout these tests.
constexpr const char* kInvalidPayload = "Exchange sent an invalid message";
// The refusal for custom kinds and for history or positions pages that hold custom rows. `run`
// compares with the other sentence, so cases that expect this one are checked outside it.
constexpr const char* kInvalidCustomPayload = "Exchange sent an invalid custom message";

// One row of a table: `what` labels a failure, `change` edits the recorded payload and `ok` says
// whether it must still be read. A "golden" row has an empty `change`, which shows that the
// recording itself reads, so a refusal in a later row comes from its edit.
struct Case {
  const char* what;
  // Takes the payload by reference, so a row can edit one member or replace the whole value, as
  // the array cases do with `v = a`.
  std::function<void(json&)> change;
  bool ok;
};

// Applies each change to the payload of a golden frame and reads it as `kind`.
void run(const char* kind, const char* frame, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // Read from the file again for each case, so an edit cannot leak into the next row. `value`
    // must be a copy: `at` returns a reference into a temporary that is gone at the end of this
    // line.
    json value = fixture_value(frame).at("payload");
    c.change(value);
    const auto read = payload(kind, value);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; kind and label
    // identify it in the output.
    EXPECT_EQ(read.has_value(), c.ok) << kind << ": " << c.what;
    // The error text is looked at only when a refusal was expected and came. If the payload was
    // read against expectation, there is no error to take, and the line above has already reported
    // the row.
    if (!c.ok && !read) {
      EXPECT_EQ(read.error(), kInvalidPayload) << kind << ": " << c.what;
    }
  }
}

// Returns a reference into the argument, valid while that value lives and its legs are not
// changed. The "two legs" row hands it to `push_back`, which appends a copy of the first leg to
// the same array. A missing key or an empty array makes `at` throw.
const json& leg(const json& value) { return value.at("contract").at("legs").at(0); }

// Most rows sit on either side of a limit. Price reads at 999 and is refused at 0 and 1000; size
// is refused at 0 and at 2^53. Whole numbers written as 5.0 or 1.0 are refused too, since JSON
// keeps them as floating point. An empty `rfq_id` is read while an empty `fill_id` is not.
TEST(PayloadFill, ReadsTheFillAndAppliesTheFrameChecks) {
  run("fill", "ws_fill_requester",
      {
          {"golden", [](json&) {}, true},
          {"without client_rfq_id and agent_id",
           [](json& v) {
             // Absent and null must read alike for these two members: this row erases them and the
             // next sets both to null. `contract_id` has no such freedom, and its absence is
             // refused.
             v.erase("client_rfq_id");
             v.erase("agent_id");
           },
           true},
          {"with null client_rfq_id and agent_id",
           [](json& v) { v["client_rfq_id"] = v["agent_id"] = nullptr; }, true},
          {"without contract_id", [](json& v) { v.erase("contract_id"); }, false},
          {"an extra key",
           [](json& v) {
             // The double braces build the object {"any": 1}. An unknown key is ignored even when
             // its value is not a plain scalar.
             v["maker_label"] = {{"any", 1}};
           },
           true},
          {"price 0", [](json& v) { v["price"] = 0; }, false},
          {"price 999 and size 2^53 - 1",
           [](json& v) {
             // The top of both ranges at once. 9007199254740991 is 2^53 - 1, the last integer
             // before doubles start to skip whole numbers; one more is refused in the "size 2^53"
             // row.
             v["price"] = 999;
             v["size"] = 9007199254740991;
           },
           true},
          {"price 1000", [](json& v) { v["price"] = 1000; }, false},
          {"price 65536", [](json& v) { v["price"] = 65536; }, false},
          {"size 0", [](json& v) { v["size"] = 0; }, false},
          {"size 2^53", [](json& v) { v["size"] = 9007199254740992; }, false},
          {"size -1", [](json& v) { v["size"] = -1; }, false},
          {"size 5.0", [](json& v) { v["size"] = 5.0; }, false},
          {"fee -5", [](json& v) { v["fee"] = -5; }, false},
          {"fee 2^53", [](json& v) { v["fee"] = 9007199254740992; }, false},
          {"filled_at -1", [](json& v) { v["filled_at"] = -1; }, false},
          {"filled_at 1.0", [](json& v) { v["filled_at"] = 1.0; }, false},
          {"an empty fill_id", [](json& v) { v["fill_id"] = ""; }, false},
          {"an empty rfq_id", [](json& v) { v["rfq_id"] = ""; }, true},
          {"two legs", [](json& v) { v["contract"]["legs"].push_back(leg(v)); }, false},
          {"no legs", [](json& v) { v["contract"]["legs"] = json::array(); }, false},
          {"payoff Binary", [](json& v) { v["contract"]["payoff"] = "Binary"; }, false},
          {"combine any", [](json& v) { v["contract"]["combine"] = "any"; }, false},
          {"op =>", [](json& v) { v["contract"]["legs"][0]["op"] = "=>"; }, false},
          {"op <=", [](json& v) { v["contract"]["legs"][0]["op"] = "<="; }, true},
          {"a lower-case asset", [](json& v) { v["contract"]["legs"][0]["asset"] = "btcusdt"; },
           false},
          {"strike 0", [](json& v) { v["contract"]["legs"][0]["strike"] = "0"; }, false},
          {"strike 1.", [](json& v) { v["contract"]["legs"][0]["strike"] = "1."; }, false},
          {"strike 0.5", [](json& v) { v["contract"]["legs"][0]["strike"] = "0.5"; }, true},
          {"strike as a number", [](json& v) { v["contract"]["legs"][0]["strike"] = 100000; },
           false},
          {"T 0", [](json& v) { v["contract"]["legs"][0]["T"] = 0; }, true},
          {"T 30 s past a minute", [](json& v) { v["contract"]["legs"][0]["T"] = 1767225630000; },
           true},
          {"T -60000", [](json& v) { v["contract"]["legs"][0]["T"] = -60000; }, false},
          {"T 2^53", [](json& v) { v["contract"]["legs"][0]["T"] = 9007199254740992; }, false},
          {"T 120000.0", [](json& v) { v["contract"]["legs"][0]["T"] = 120000.0; }, false},
          {"the expiry under t",
           [](json& v) {
             // `l` has to be a reference, or the edits would land in a copy and the row would test
             // the unchanged payload. The value is copied to "t" before "T" is erased, because
             // reading "T" afterwards would insert a null. The refusal shows that keys are matched
             // by case.
             auto& l = v["contract"]["legs"][0];
             l["t"] = l["T"];
             l.erase("T");
           },
           false},
          {"source in capitals",
           [](json& v) { v["contract"]["legs"][0]["source"] = "Binance-spot"; }, false},
          {"source as a unit-variant object",
           [](json& v) {
             // An enum name may also arrive as an object with that name as its one key and null as
             // the value, here {"binance-usdm-perp": null}. It reads like the plain string.
             v["contract"]["legs"][0]["source"] = {{"binance-usdm-perp", nullptr}};
           },
           true},
          {"the fill as an array of 11",
           [](json& v) {
             // Built apart from `v`, which is still being read in the loop, and assigned once
             // complete.
             json a = json::array();
             // The positional form carries no keys, so this order is the contract: element 0 is
             // read as `fill_id` and element 10 as `agent_id`. Reordering the reader's members
             // would break this row. `v[k]` gives null for a key the recording lacks.
             for (const char* k : {"fill_id", "rfq_id", "client_rfq_id", "contract_id", "contract",
                                   "role", "size", "price", "fee", "filled_at", "agent_id"}) {
               a.push_back(v[k]);
             }
             v = a;
           },
           true},
          {"an array of 10",
           [](json& v) {
             // One element fewer than the eleven members, so the positional form does not fit.
             v = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
           },
           false},
      });
}

// The limits differ from those of a fill: size 0 is read here. Amounts and times are still refused
// below 0, and a payout at 2^53. Candle prices have to be text, and a candle may carry extra keys
// but not lack `end_time`.
TEST(PayloadSettlement, ReadsTheSettlementAndAppliesTheFrameChecks) {
  run("settlement", "ws_settlement_win",
      {
          {"golden", [](json&) {}, true},
          {"outcome draw", [](json& v) { v["outcome"] = "draw"; }, false},
          {"outcome Win", [](json& v) { v["outcome"] = "Win"; }, false},
          {"outcome no_result without a candle",
           [](json& v) {
             // A settlement without a result has no candle to show, so null must read. The row
             // after it drops the key from a win and is read as well, so the candle is not tied to
             // the outcome.
             v["outcome"] = "no_result";
             v["settlement_candle"] = nullptr;
           },
           true},
          {"win without a candle key", [](json& v) { v.erase("settlement_candle"); }, true},
          {"size 0", [](json& v) { v["size"] = 0; }, true},
          {"payout 2^53", [](json& v) { v["payout"] = 9007199254740992; }, false},
          {"fee_refund -1", [](json& v) { v["fee_refund"] = -1; }, false},
          {"settled_at -1", [](json& v) { v["settled_at"] = -1; }, false},
          {"an empty fill_id", [](json& v) { v["fill_id"] = ""; }, false},
          {"a candle with an extra key", [](json& v) { v["settlement_candle"]["volume"] = "3"; },
           true},
          {"a candle close as a number", [](json& v) { v["settlement_candle"]["close"] = 1.5; },
           false},
          {"a candle without end_time", [](json& v) { v["settlement_candle"].erase("end_time"); },
           false},
      });
}

// Three market kinds share the rule that an asset in lower case is refused. Their times differ in
// what they show: `since` is tried at -1 and 2^53, `observed_at` with an exponent and `as_of` at
// -1.
TEST(PayloadMarket, ReadsFeedStatusTicksAndCloses) {
  run("feed_status", "ws_feed_status_paused",
      {
          {"golden", [](json&) {}, true},
          {"status stale", [](json& v) { v["status"] = "stale"; }, false},
          {"status as a unit-variant object",
           [](json& v) {
             // The one-key object that works for a source is refused for this status. The name
             // "live" is not the cause, since the array row below uses it and is read.
             v["status"] = {{"live", nullptr}};
           },
           false},
          {"written as an array",
           [](json& v) {
             // Positional form in the order asset, status, since. It also covers 0 as the lowest
             // accepted `since`; -1 is refused below.
             v = json::array({"BTCUSDT", "live", 0});
           },
           true},
          {"a lower-case asset", [](json& v) { v["asset"] = "btcusdt"; }, false},
          {"since -1", [](json& v) { v["since"] = -1; }, false},
          {"since 2^53", [](json& v) { v["since"] = 9007199254740992; }, false},
      });
  // Prices travel as text and must be above zero, so "0.5" reads while "0" and the number
  // 100123.45 do not. 1.7e12 is a whole number, but the exponent makes the parser store it as
  // floating point, and that is refused.
  run("price_tick", "ws_price_tick_btc",
      {
          {"golden", [](json&) {}, true},
          {"price as a number", [](json& v) { v["price"] = 100123.45; }, false},
          {"price 0", [](json& v) { v["price"] = "0"; }, false},
          {"price 0.5", [](json& v) { v["price"] = "0.5"; }, true},
          {"observed_at with an exponent", [](json& v) { v["observed_at"] = 1.7e12; }, false},
          {"a lower-case asset", [](json& v) { v["asset"] = "btcusdt"; }, false},
          {"an unknown source", [](json& v) { v["source"] = "kraken"; }, false},
      });
  // Makes a `change` that leaves exactly `count` candles. The inner lambda captures `count` by
  // value because it runs long after this call has returned.
  const auto candles = [](int count) {
    return [count](json& v) {
      // Copied before the array is emptied on the next line; a reference would point at a
      // destroyed element.
      json one = v["candles"][0];
      v["candles"] = json::array();
      for (int i = 0; i < count; ++i) v["candles"].push_back(one);
    };
  };
  // The limit lies between the two sizes: 1440 candles read, 1441 do not. An empty list is fine,
  // but a missing `candles` key is refused.
  run("recent_closes", "ws_recent_closes_two",
      {
          {"golden", [](json&) {}, true},
          {"1440 candles", candles(1440), true},
          {"1441 candles", candles(1441), false},
          {"no candles", candles(0), true},
          {"as_of -1", [](json& v) { v["as_of"] = -1; }, false},
          {"a lower-case asset", [](json& v) { v["asset"] = "ethusdt"; }, false},
          {"candles missing", [](json& v) { v.erase("candles"); }, false},
      });
}

// Absent and null are different things here. `capabilities`, `quote_currency` and `assets` may be
// left out but not sent as null, `tick_size` may be either, and `sources` must be present though
// it may be empty. The protocol version is compared as text, so neither "1.0" nor the number 1
// passes.
TEST(PayloadCatalog, ReadsWhatTheProgramUses) {
  run("catalog", "ws_catalog_full",
      {
          {"golden", [](json&) {}, true},
          {"protocol_version 2", [](json& v) { v["protocol_version"] = "2"; }, false},
          {"protocol_version 1.0", [](json& v) { v["protocol_version"] = "1.0"; }, false},
          {"protocol_version as a number", [](json& v) { v["protocol_version"] = 1; }, false},
          {"an empty account_id", [](json& v) { v["account_id"] = ""; }, false},
          {"without account_id", [](json& v) { v.erase("account_id"); }, false},
          {"without capabilities", [](json& v) { v.erase("capabilities"); }, true},
          {"capabilities null", [](json& v) { v["capabilities"] = nullptr; }, false},
          {"capabilities a string", [](json& v) { v["capabilities"] = "all"; }, false},
          {"a custom_rfqs block that breaks its fragment",
           [](json& v) {
             // A malformed optional block must not cost the program its whole catalog:
             // {"available": "yes"} does not fit the block, yet the payload around it still reads.
             v["capabilities"]["custom_rfqs"] = {{"available", "yes"}};
           },
           true},
          {"without sources", [](json& v) { v.erase("sources"); }, false},
          {"sources null", [](json& v) { v["sources"] = nullptr; }, false},
          {"sources empty", [](json& v) { v["sources"] = json::array(); }, true},
          {"a source without quote_currency",
           [](json& v) { v["sources"][0].erase("quote_currency"); }, true},
          {"quote_currency null", [](json& v) { v["sources"][0]["quote_currency"] = nullptr; },
           false},
          {"a source without assets", [](json& v) { v["sources"][0].erase("assets"); }, true},
          {"assets null", [](json& v) { v["sources"][0]["assets"] = nullptr; }, false},
          {"a source without settlement", [](json& v) { v["sources"][0].erase("settlement"); },
           false},
          {"an unknown settlement rule", [](json& v) { v["sources"][0]["settlement"] = "close"; },
           false},
          {"a source id in other case",
           [](json& v) { v["sources"][0]["id"] = "Binance-usdm-perp"; }, false},
          {"a source id as a unit-variant object",
           [](json& v) {
             v["sources"][0]["id"] = {{"binance-spot", nullptr}};
           },
           true},
          {"a unit-variant object with a value",
           [](json& v) {
             // The same object form as in the row above, but with 1 in place of null. The value
             // must be null, or the key does not count as a name.
             v["sources"][0]["id"] = {{"binance-spot", 1}};
           },
           false},
          {"an asset without tick_size",
           [](json& v) { v["sources"][0]["assets"][0].erase("tick_size"); }, true},
          {"tick_size null", [](json& v) { v["sources"][0]["assets"][0]["tick_size"] = nullptr; },
           true},
          {"tick_size as a number",
           [](json& v) { v["sources"][0]["assets"][0]["tick_size"] = 0.1; }, false},
          {"an asset without asset", [](json& v) { v["sources"][0]["assets"][0].erase("asset"); },
           false},
      });

  // The table only shows whether a payload is read; from here on the test looks at what was
  // stored.
  json value = fixture_value("ws_catalog_full").at("payload");
  // Replaces the whole block, so `custom_rfqs` is absent and `maker_risk` is null. Both must come
  // out empty.
  value["capabilities"] = {{"rfq_modes", json::array()}, {"maker_risk", nullptr}};
  // `std::get` throws if the variant holds another alternative, so this line also checks that the
  // kind led to a Catalog.
  const auto bare = std::get<Catalog>(payload("catalog", value).value());
  EXPECT_FALSE(bare.capabilities.maker_risk);
  EXPECT_FALSE(bare.capabilities.custom_rfqs);
  value["capabilities"]["maker_risk"] = 7;
  // `maker_risk` is kept as raw JSON without looking inside, so even a bare 7 comes back as sent.
  EXPECT_EQ(std::get<Catalog>(payload("catalog", value).value()).capabilities.maker_risk, json(7));
}

// The main rule joins two members: a `withdrawable` amount goes with "exact" or "conservative",
// and null goes with "unavailable" or "fault". Mixed pairs are refused. The recording holds null
// with "unavailable", which is why some rows change just one of the two. `pots` may be absent but
// not null.
TEST(PayloadAccount, ReadsTheSnapshotAndAppliesTheAccountRules) {
  run("account_snapshot", "ws_account_snapshot_pots",
      {
          {"golden", [](json&) {}, true},
          {"without pots", [](json& v) { v.erase("pots"); }, true},
          {"pots null", [](json& v) { v["pots"] = nullptr; }, false},
          {"pots without withdrawable", [](json& v) { v["pots"].erase("withdrawable"); }, false},
          {"withdrawable 0 and exact",
           [](json& v) {
             // Zero is an amount, not a missing value. A check that treated 0 like null would
             // refuse this pair.
             v["pots"]["withdrawable"] = 0;
             v["pots"]["withdrawable_status"] = "exact";
           },
           true},
          {"withdrawable 5 and conservative",
           [](json& v) {
             v["pots"]["withdrawable"] = 5;
             v["pots"]["withdrawable_status"] = "conservative";
           },
           true},
          {"withdrawable 5 and unavailable", [](json& v) { v["pots"]["withdrawable"] = 5; }, false},
          {"withdrawable null and exact",
           [](json& v) { v["pots"]["withdrawable_status"] = "exact"; }, false},
          {"withdrawable null and fault",
           [](json& v) { v["pots"]["withdrawable_status"] = "fault"; }, true},
          {"a status in capitals", [](json& v) { v["pots"]["withdrawable_status"] = "EXACT"; },
           false},
          {"status partial", [](json& v) { v["pots"]["withdrawable_status"] = "partial"; }, false},
          {"a negative pnl", [](json& v) { v["pots"]["pnl"] = -1; }, false},
          {"profit_today -(2^53 - 1)", [](json& v) { v["profit_today"] = -9007199254740991; },
           true},
          {"profit_today -2^53", [](json& v) { v["profit_today"] = -9007199254740992; }, false},
          {"profit_all_time 2^63 - 1", [](json& v) { v["profit_all_time"] = 9223372036854775807; },
           false},
          {"a negative available", [](json& v) { v["available"] = -1; }, false},
          {"available as text", [](json& v) { v["available"] = "1500000"; }, false},
          {"available 1000000.0", [](json& v) { v["available"] = 1000000.0; }, false},
          {"available 1e6", [](json& v) { v["available"] = 1e6; }, false},
          {"as_of -1", [](json& v) { v["as_of"] = -1; }, false},
          {"extra keys at both levels",
           [](json& v) {
             v["x"] = 1;
             v["pots"]["y"] = 2;
           },
           true},
      });
}

// Separates the two layers. `payload` refuses a negative `available` and a profit of 2^63 - 1, as
// the table above shows, while `parse<Account>` returns both unchanged. A range check moved into
// the reader would break this test.
TEST(PayloadAccount, TheReaderAloneKeepsWhatWasSent) {
  json value = fixture_value("ws_account_snapshot_pots").at("payload");
  // 2^63 - 1, the largest signed 64-bit value. It must come back exact, which a detour through a
  // double would not allow, since that rounds it to 2^63.
  value["profit_all_time"] = 9223372036854775807;
  value["available"] = -5;
  const Account account = parse<Account>(value).value();
  EXPECT_EQ(account.profit_all_time, 9223372036854775807);
  EXPECT_EQ(account.available, -5);
  // Given as JSON text because a decimal literal of 2^63 fits no signed 64-bit type in C++. The
  // reader's refusal uses the same sentence as `payload`.
  EXPECT_EQ(parse<Account>(json::parse(R"({"profit_all_time": 9223372036854775808})")).error(),
            kInvalidPayload);
  // Written out as a JSON string, quotes included, in the lower-case spelling that the reader
  // accepts.
  EXPECT_EQ(util::json::to_text(WithdrawableStatus::conservative), R"("conservative")");
}

// A code the program does not know must still be read, so that its detail can reach the caller;
// `classify` is the separate step that maps known codes. `detail` may be empty but not missing.
TEST(PayloadError, ReadsTheFlatErrorBody) {
  run("error", "ws_error_rate_limited",
      {
          {"golden", [](json&) {}, true},
          {"an unknown code", [](json& v) { v["code"] = "forbidden"; }, true},
          {"an empty detail", [](json& v) { v["detail"] = ""; }, true},
          {"without detail", [](json& v) { v.erase("detail"); }, false},
          {"retry_after_ms -1", [](json& v) { v["retry_after_ms"] = -1; }, false},
          {"retry_after_ms 1.0", [](json& v) { v["retry_after_ms"] = 1.0; }, false},
          {"an extra member", [](json& v) { v["hint"] = "later"; }, true},
          {"as an array of 7",
           [](json& v) {
             // The positional form has seven places, and null is accepted in the third. The next
             // row sends six and is refused.
             v = json::array({"validation", "d", nullptr, "vol", "1h", "r", 5});
           },
           true},
          {"as an array of 6",
           [](json& v) {
             v = json::array({"validation", "d", 1, 2, 3, 4});
           },
           false},
      });
  json value = fixture_value("ws_error_rate_limited").at("payload");
  value["asset"] = nullptr;
  // Keeps the result of a null `asset` to compare with an absent one. The key is then erased from
  // the same value, so nothing else differs, and the comparison covers the whole ApiError.
  const ApiError with_null = std::get<ApiError>(payload("error", value).value());
  value.erase("asset");
  EXPECT_EQ(std::get<ApiError>(payload("error", value).value()), with_null);
  // An unknown code gives an empty result, not a failure. Matching is by exact case, so
  // "Rate_limited" is as unknown as "forbidden".
  EXPECT_EQ(ApiError::classify("forbidden"), std::nullopt);
  EXPECT_EQ(ApiError::classify("rate_limited"), ApiErrorKind::rate_limited);
  EXPECT_EQ(ApiError::classify("intent_unavailable"), ApiErrorKind::intent_unavailable);
  EXPECT_EQ(ApiError::classify("Rate_limited"), std::nullopt);
}

// Runs the sheet kinds one after another. Several acknowledgments are recorded once per status,
// because the status decides which other members must be there.
TEST(PayloadSheet, ReadsSnapshotsAcknowledgmentsAndHistory) {
  run("sheet_snapshot", "ws_sheet_snapshot_live",
      {
          {"golden", [](json&) {}, true},
          {"empty", [](json& v) { v = json::object(); }, true},
          {"sheet and version null",
           [](json& v) {
             // Both members are optional in a snapshot, and null counts as absent: this reads just
             // as the empty object in the row above does. Once a sheet is present, though, its
             // `ttl_s` is required.
             v = {{"sheet", nullptr}, {"version", nullptr}};
           },
           true},
          {"a sheet without ttl_s", [](json& v) { v["sheet"].erase("ttl_s"); }, false},
          {"ttl_s 12.0", [](json& v) { v["sheet"]["ttl_s"] = 12.0; }, false},
          {"ttl_s -1", [](json& v) { v["sheet"]["ttl_s"] = -1; }, false},
          {"assets as an array", [](json& v) { v["sheet"]["assets"] = json::array(); }, true},
      });
  run("sheet_ack", "ws_sheet_ack_accepted",
      {
          {"golden", [](json&) {}, true},
          {"without version and updated_at",
           [](json& v) {
             // These two may be missing from an accepted acknowledgment. The unchanged one below
             // is stricter about others: without `expires_at` or `sheet_id` it is refused.
             v.erase("version");
             v.erase("updated_at");
           },
           true},
          {"status pending", [](json& v) { v["status"] = "pending"; }, false},
          {"status Accepted", [](json& v) { v["status"] = "Accepted"; }, false},
          {"without status", [](json& v) { v.erase("status"); }, false},
          {"status as a number", [](json& v) { v["status"] = 1; }, false},
          {"as an array",
           [](json& v) {
             // Unlike a fill, a feed status or an error, an acknowledgment has no positional form,
             // so this array is refused although it starts with a valid status.
             v = json::array({"accepted", 1, "s", 2, nullptr, nullptr});
           },
           false},
      });
  run("sheet_ack", "ws_sheet_ack_unchanged",
      {
          {"golden", [](json&) {}, true},
          {"without expires_at", [](json& v) { v.erase("expires_at"); }, false},
          {"without sheet_id", [](json& v) { v.erase("sheet_id"); }, false},
      });
  run("sheet_ack", "ws_sheet_ack_error",
      {
          {"golden", [](json&) {}, true},
          {"an error without detail", [](json& v) { v["error"].erase("detail"); }, false},
      });
  // A duration of 0 reads and -5 does not. The last row only switches the status to "error", which
  // then calls for an `error` member that the recording does not carry.
  run("resume_ack", "ws_resume_ack_ready",
      {
          {"retention_ms 0", [](json& v) { v["retention_ms"] = 0; }, true},
          {"retention_ms -5", [](json& v) { v["retention_ms"] = -5; }, false},
          {"status error without error", [](json& v) { v["status"] = "error"; }, false},
      });
  // The two numbers start at different points: 0 is a valid count, when nothing was cancelled, but
  // not a valid `update_id`.
  run("cancel_all_sheets_ack", "ws_cancel_all_sheets_ack_basic",
      {
          {"cancelled_count 0", [](json& v) { v["cancelled_count"] = 0; }, true},
          {"cancelled_count 2^53", [](json& v) { v["cancelled_count"] = 9007199254740992; }, false},
          {"update_id 0", [](json& v) { v["update_id"] = 0; }, false},
          {"without cancelled_count", [](json& v) { v.erase("cancelled_count"); }, false},
          {"extra members", [](json& v) { v["note"] = "x"; }, true},
      });
  // A reason may be empty or absent, but if present it must be text. An item's sheet may not be
  // null, in contrast to the snapshot above.
  run("sheet_history_page", "ws_sheet_history_page_basic",
      {
          {"golden", [](json&) {}, true},
          {"an empty reason", [](json& v) { v["items"][0]["reason"] = ""; }, true},
          {"no reason", [](json& v) { v["items"][0].erase("reason"); }, true},
          {"a reason as a number", [](json& v) { v["items"][0]["reason"] = 3; }, false},
          {"an item sheet null", [](json& v) { v["items"][0]["sheet"] = nullptr; }, false},
          {"without as_of", [](json& v) { v.erase("as_of"); }, false},
          {"no items", [](json& v) { v["items"] = json::array(); }, true},
      });
}

// Rows rely on the order of the recording: event 0 is a settlement with its fill, event 1 a fill.
// A new recording must keep that order, or the edits hit the wrong event.
TEST(PayloadHistory, ReadsPagesAndChecksThoseWithCustomRowsAgainstTheirDocument) {
  const auto events = [](int count) {
    return [count](json& v) {
      // Takes a copy of the fill event before the array is cleared, then repeats it `count` times.
      // Used alone it gives a page of standard events; under `with_custom` it fills the page
      // before the custom event is added.
      const json one = v["events"][1];
      v["events"] = json::array();
      for (int i = 0; i < count; ++i) v["events"].push_back(one);
    };
  };
  run("history_page", "ws_history_page_standard",
      {
          {"golden", [](json&) {}, true},
          {"next_cursor null", [](json& v) { v["next_cursor"] = nullptr; }, true},
          {"without next_cursor", [](json& v) { v.erase("next_cursor"); }, true},
          {"next_cursor 0", [](json& v) { v["next_cursor"] = 0; }, false},
          {"no events", [](json& v) { v["events"] = json::array(); }, true},
          {"without events", [](json& v) { v.erase("events"); }, false},
          {"without snapshot_cursor", [](json& v) { v.erase("snapshot_cursor"); }, false},
          {"an event type in other case", [](json& v) { v["events"][1]["type"] = "Fill"; }, false},
          {"an event without type", [](json& v) { v["events"][1].erase("type"); }, false},
          {"an event of type trade", [](json& v) { v["events"][1]["type"] = "trade"; }, false},
          {"a settlement event without its fill", [](json& v) { v["events"][0].erase("fill"); },
           false},
          {"a fill event that carries a fill key", [](json& v) { v["events"][1]["fill"] = 1; },
           true},
          {"a fill at price 1000 and fee -1",
           [](json& v) {
             // A frame with this price or fee would be refused, but a page row is past history and
             // is read as it stands. The same goes for an empty `fill_id` and the outcome "void"
             // below. What remains is the shape: price 65536, which is 2^16, and a fill without
             // `size` are refused.
             v["events"][1]["payload"]["price"] = 1000;
             v["events"][1]["payload"]["fee"] = -1;
           },
           true},
          {"a fill at price 65536", [](json& v) { v["events"][1]["payload"]["price"] = 65536; },
           false},
          {"an empty fill_id", [](json& v) { v["events"][1]["payload"]["fill_id"] = ""; }, true},
          {"an outcome the frame check refuses",
           [](json& v) { v["events"][0]["payload"]["outcome"] = "void"; }, true},
          {"a settlement whose fill is refused",
           [](json& v) { v["events"][0]["fill"].erase("size"); }, false},
          {"extra keys on the page and an event",
           [](json& v) {
             v["x"] = 1;
             v["events"][0]["y"] = 2;
           },
           true},
          {"the event as a tagged array",
           [](json& v) {
             // Copied first, since the event is then overwritten with an array made of its own
             // parts. The order is type name, cursor, time, payload.
             const json e = v["events"][1];
             v["events"][1] = json::array({"fill", e["cursor"], e["occurred_at"], e["payload"]});
           },
           true},
          {"250 standard events", events(250), true},
      });

  // A page holding a custom event is held to the whole "history_page" document first.
  const auto with_custom = [](std::function<void(json&)> more) {
    // `more` runs first on purpose: `events(250)` rebuilds the array, and would wipe out the
    // custom event if that had been added before. The result there is 251 events.
    return [more](json& v) {
      more(v);
      v["events"].push_back(fixture_value("ws_history_page_custom")["payload"]["events"][2]);
    };
  };
  // A table of its own because `run` expects the plain sentence. Edits that a standard page
  // tolerates, such as an extra key, are refused once a custom event is present. The misspelt
  // "custom_fil" gets the custom sentence too, while "trade" in the table above gets the plain
  // one.
  const struct {
    const char* what;
    std::function<void(json&)> change;
    const char* error;  // nullptr: read
  } custom_cases[] = {
      {"a custom event", with_custom([](json&) {}), nullptr},
      {"a custom event and an extra page key", with_custom([](json& v) { v["x"] = 1; }),
       kInvalidCustomPayload},
      {"a custom event among 250", with_custom(events(250)), kInvalidCustomPayload},
      {"a misspelt custom type", [](json& v) { v["events"][1]["type"] = "custom_fil"; },
       kInvalidCustomPayload},
  };
  for (const auto& c : custom_cases) {
    json value = fixture_value("ws_history_page_standard").at("payload");
    c.change(value);
    const auto read = payload("history_page", value);
    if (c.error == nullptr) {
      // The message is only evaluated when the check fails, so `error()` is not called on a page
      // that was read.
      EXPECT_TRUE(read) << c.what << ": " << read.error();
    } else {
      // ASSERT, because the next line needs an error to exist. A failure here ends the whole test,
      // so the later rows do not run.
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), c.error) << c.what;
    }
  }
}

// The recording holds a standard row first and a custom row second; the edits rely on that order.
// Which sentence a refusal carries depends on whether a custom row is on the page.
TEST(PayloadPositions, ReadsEachRowAsItsOwnFamily) {
  run("positions_page", "ws_positions_page_mixed",
      {
          {"golden", [](json&) {}, true},
          {"only the standard row",
           [](json& v) { v["positions"] = json::array({v["positions"][0]}); }, true},
          {"a standard row whose locked is text",
           [](json& v) {
             // Cut down to the standard row so that the wrong type gives the plain sentence, which
             // `run` checks. With the custom row beside it, the same edit gives the other
             // sentence, as shown after the table.
             v["positions"] = json::array({v["positions"][0]});
             v["positions"][0]["locked"] = "45";
           },
           false},
          {"a standard row without locked",
           [](json& v) {
             v["positions"] = json::array({v["positions"][0]});
             v["positions"][0].erase("locked");
           },
           false},
          {"a custom row whose kind differs in case",
           [](json& v) {
             // After this the custom row is at index 0, which is where the next line changes its
             // kind.
             v["positions"] = json::array({v["positions"][1]});
             v["positions"][0]["kind"] = "Custom";
             v["extra"] = 1;  // no document check: the page key is ignored
           },
           true},
      });
  json value = fixture_value("ws_positions_page_mixed").at("payload");
  // The fault is in the standard row, yet the custom row beside it puts the whole page under the
  // custom check, and that decides the sentence.
  value["positions"][0]["locked"] = "45";
  EXPECT_EQ(payload("positions_page", value).error(), kInvalidCustomPayload);

  // Loaded again because the edit above made the previous value unreadable.
  value = fixture_value("ws_positions_page_mixed").at("payload");
  value["positions"] = json::array({value["positions"][1]});
  value["positions"][0]["kind"] = "Custom";
  const auto page = std::get<PositionsPage>(payload("positions_page", value).value());
  // Getting a `custom::Position` shows which family the row was read as, and `kind` must keep the
  // spelling that was sent, capital letter included.
  EXPECT_EQ(std::get<custom::Position>(page.positions.at(0).row).kind, "Custom");

  // Decoding a row directly shows the reader's own message for an object that fits neither family.
  // Through `payload` a refused row gives one of the two fixed sentences instead.
  const auto refused = util::json::decode<PositionRow>(json::parse(R"({"fill": 1})"));
  EXPECT_EQ(refused.error(), "data did not match any variant of untagged enum PositionRow");
}

// A kind without a reader here is not an error: it comes back as Unknown under its exact name, so
// a new server message does not break the client. The payload must still be an object, whatever
// the kind.
TEST(PayloadUnknown, KeepsAnObjectPayloadByName) {
  for (const char* kind : {"rfq_response", "price_response", "recent_ticks", "trade_print",
                           "custom_rfq_preview", "custom_trades_page", "Heartbeat"}) {
    EXPECT_EQ(std::get<Unknown>(payload(kind, json::object()).value()).kind, kind);
    // The other JSON types in turn: array, null (from `json()`), string, number and boolean.
    for (const json& other : {json::array(), json(), json("x"), json(1), json(true)}) {
      EXPECT_EQ(payload(kind, other).error(), kInvalidPayload) << kind << " " << other.dump();
    }
  }
}

// An empty object is refused with the custom sentence, not replaced by the plain one. The recorded
// offer then shows that the same kind reads into the custom alternative, so the refusal is not for
// an unknown kind.
TEST(PayloadCustom, PassesTheCustomSentencesThrough) {
  EXPECT_EQ(payload("custom_rfq_offer", json::object()).error(), kInvalidCustomPayload);
  const json offer = fixture_value("ws_custom_rfq_offer_basic").at("payload");
  EXPECT_TRUE(std::holds_alternative<custom::Message>(payload("custom_rfq_offer", offer).value()));
}

}  // namespace
}  // namespace exchange::protocol::wire
