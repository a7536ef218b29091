#pragma once

// The routed custom RFQ offer frame that the benchmarks decode and price.

#include <string_view>

namespace bench {

// A routed offer: two assets, two blocks.
constexpr std::string_view kOfferFrame =
    R"({"type":"custom_rfq_offer","id":null,"server_ts":1767224401000,"payload":{"rfq_id":"rfq_1",)"
    R"("contract":{"structure":{"version":"structure/v1","expiry":1767225600000,"size":"2.5","assets":[)"
    R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"},)"
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],)"
    R"("payoff":{"sum":[{"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"},)"
    R"({"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.5","payout_usd":"25"}]}},)"
    R"("computed":{"max_payout_usd":"312.5","bound_kind":"exact","breakpoints":[)"
    R"({"asset":"BTCUSDT","prices":["0","95000","105000"]},{"asset":"ETHUSDT","prices":["0","3500.5"]}]}},)"
    R"("side":"buy","window_ends_at":1767224700000}})";

}  // namespace bench
