#pragma once

// Small texts shared by the Make lane's record tests, each written in its record's declaration
// order so that a record read from it writes the same bytes back.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "exchange/custom/offer.hpp"
#include "util/json/json.hpp"

namespace lane_b::make::fixture {

inline const std::string kFilters =
    R"({"assets":["BTCUSDT"],"allowCombinations":false,"blockKinds":["digital","call_spread"],)"
    R"("minExpiryMs":900000,"maxExpiryMs":86400000,"maxPayoutUsd":"500.000000","rfqsPerSecond":5})";

inline const std::string kDraft =
    R"({"description":"BTC digitals","filters":)" + kFilters + R"(,"modeOverride":null})";

inline const std::string kSettings =
    R"({"mode":"approveRequests","limits":{"maxLiveQuotes":10,"allowedAssets":["BTCUSDT"],)"
    R"("perRfqBps":1000,"aggregateBps":5000,"maxSize":"1","minExpiryMs":900000,)"
    R"("maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512})";

// An offer on `assets` (a JSON list of asset contexts) expiring at `expiry`, paying at most
// `max_payout`, with one block of each kind listed in `blocks` (a JSON list of blocks).
inline std::string offer_text(std::int64_t expiry, const std::string& assets,
                              const std::string& blocks, const std::string& max_payout = "250") {
  return R"({"rfq_id":"rfq-1","contract":{"structure":{"version":"structure/v1","expiry":)" +
         std::to_string(expiry) + R"(,"size":"1","assets":)" + assets +
         R"(,"payoff":{"sum":)" + blocks + R"(}},"computed":{"max_payout_usd":")" + max_payout +
         R"(","bound_kind":"exact","breakpoints":[]}},"side":"buy","window_ends_at":)" +
         std::to_string(expiry - 600000) + "}";
}

inline const std::string kBtc =
    R"({"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";
inline const std::string kEth =
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";
inline const std::string kDigital =
    R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"100000","payout_usd":"10"})";
inline const std::string kButterfly =
    R"({"kind":"butterfly","asset":"BTCUSDT","lower":"90000","peak":"100000","upper":"110000","payout_usd":"10"})";

inline exchange::custom::Offer offer(std::int64_t expiry, const std::string& assets = "[" + kBtc + "]",
                                     const std::string& blocks = "[" + kDigital + "]",
                                     const std::string& max_payout = "250") {
  auto read = util::json::decode_text<exchange::custom::Offer>(
      offer_text(expiry, assets, blocks, max_payout));
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

// An offer for `rfq_id` that a pricing scope and the store's schema accept: a whole-minute
// `expiry` and a breakpoint row.
inline exchange::custom::Offer routed(const std::string& rfq_id, std::int64_t expiry) {
  auto out = offer(expiry);
  out.rfq_id = rfq_id;
  out.contract.computed.breakpoints =
      util::json::decode_text<std::vector<exchange::custom::Breakpoints>>(
          R"([{"asset":"BTCUSDT","prices":["0","100000"]}])")
          .value();
  return out;
}

}  // namespace lane_b::make::fixture
