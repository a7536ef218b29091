#pragma once

// Small JSON fixtures and reading helpers shared by the tests of the custom contract and
// post-trade records. Every text is written in the records' declaration order, so a record read
// from it must write the same bytes back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/json/json.hpp"

namespace exchange::custom::fixture {

// Two assets, a call spread on one and a condition over both; "2.50" keeps its trailing zero.
inline const std::string kStructure =
    R"({"version":"structure/v1","expiry":1767225600000,"size":"2",)"
    R"("assets":[{"asset":"BTCUSDT","source":"binance-usdm-perp",)"
    R"("settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],)"
    R"("payoff":{"sum":[)"
    R"({"kind":"call_spread","asset":"BTCUSDT","lower":"100000","upper":"110000","payout_usd":"10"},)"
    R"({"kind":"condition","operator":"and","ranges":[{"asset":"BTCUSDT","lower":"100000"},)"
    R"({"asset":"ETHUSDT","upper":"4000.5"}],"payout_usd":"2.50"}]}})";

inline const std::string kComputed =
    R"({"max_payout_usd":"25","bound_kind":"conservative","breakpoints":[)"
    R"({"asset":"BTCUSDT","prices":["0","100000","110000"]},{"asset":"ETHUSDT","prices":["0","4000.5"]}]})";

inline const std::string kContract =
    R"({"structure":)" + kStructure + R"(,"computed":)" + kComputed + "}";

inline const std::string kLosses = R"({"buyer_max_loss_usd":"3.25","seller_max_loss_usd":"21.75"})";

// A requester's fill of that contract.
inline const std::string kFill =
    R"({"kind":"custom","fill_id":"f-1","rfq_id":"r-1","client_rfq_id":"mine-1",)"
    R"("contract_id":"c-1","contract":)" +
    kContract + R"(,"role":"requester","side":"buy","premium_usd":"3.25","losses":)" + kLosses +
    R"(,"fee":0,"filled_at":1767225000000,"agent_id":"agent-7"})";

inline const std::string kCandle =
    R"({"source":"binance-usdm-perp","asset":"BTCUSDT","open_time":1767225540000,)"
    R"("end_time":1767225600000,"close":"104250.50"})";

// The settlement of kFill: settled on both candles.
inline const std::string kSettlement =
    R"({"kind":"custom","fill_id":"f-1","rfq_id":"r-1","contract_id":"c-1","contract":)" +
    kContract +
    R"(,"role":"requester","side":"buy","settled_at":1767225660000,"assets":[)"
    R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T",)"
    R"("path":"ws_final","candle":)" +
    kCandle +
    R"(},)"
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T",)"
    R"("path":"rest_fallback","candle":{"source":"binance-spot","asset":"ETHUSDT",)"
    R"("open_time":1767225540000,"end_time":1767225600000,"close":"3990.1"}}],)"
    R"("payoff_usd":"17","payout":17000000,"fee_refund":0,"outcome":"settled"})";

// Reads T straight from text; a failure fails the test and gives an empty record.
template <typename T>
T read(std::string_view text) {
  auto read = util::json::decode_text<T>(text);
  EXPECT_TRUE(read.has_value()) << read.error() << "\n  reading " << text;
  return read.has_value() ? std::move(*read) : T{};
}

// The sentence with which reading T from text fails, or "read" when it does not fail.
template <typename T>
std::string refusal(std::string_view text) {
  const auto read = util::json::decode_text<T>(text);
  return read.has_value() ? std::string("read") : read.error();
}

// The record written through an in-memory value and printed: keys in byte order.
template <typename T>
std::string sorted_text(const T& value) {
  return util::json::dump(util::json::to_value(value));
}

}  // namespace exchange::custom::fixture
