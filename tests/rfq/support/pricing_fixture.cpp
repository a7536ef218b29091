/*
 * Builds inputs for pricing tests that agree with one another: an offer decoded from JSON text,
 * the limits it is priced under, a market frame, and the pricing that joins offer, limits and
 * market. The default size 2 equals the largest size the limits allow, and kConfiguration goes
 * into both the frame and the scope.
 */
#include "rfq/support/pricing_fixture.hpp"

#include <gtest/gtest.h>

#include "util/json/json.hpp"

namespace rfq_test {

exchange::custom::AssetContext btc() {
  return {"BTCUSDT", "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"};
}
exchange::custom::AssetContext eth() {
  return {"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};
}

// The shape's strings are pasted in unescaped, so they must hold no quotes or backslashes. The
// computed block is fixed text: payout_usd 100 times the default size 2 gives its 200.
exchange::custom::Offer offer(const OfferShape& shape) {
  const std::string text =
      R"({"rfq_id":")" + shape.rfq_id +
      R"(","contract":{"structure":{"version":"structure/v1","expiry":)" +
      std::to_string(shape.expiry) + R"(,"size":")" + shape.size +
      R"(","assets":[{"asset":"BTCUSDT","source":"binance-usdm-perp",)"
      R"("settlement":"usdm_perp_1m_candle_close_ending_at_T"}],"payoff":{"sum":[)"
      R"({"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"}]}},)"
      R"("computed":{"max_payout_usd":"200","bound_kind":"exact",)"
      R"("breakpoints":[{"asset":"BTCUSDT","prices":["0","95000","105000"]}]}},"side":")" +
      shape.side + R"(","window_ends_at":)" + std::to_string(shape.window) + "}";
  auto read = util::json::decode_text<exchange::custom::Offer>(text);
  if (!read) ADD_FAILURE() << read.error() << "\n" << text;
  return std::move(*read);
}

lane_b::make::types::MakeLimits limits() {
  lane_b::make::types::MakeLimits out;
  out.allowed_assets = {"BTCUSDT", "ETHUSDT"};
  out.max_size = "2";
  // 15 minutes to 30 days, in milliseconds; the default expiry, 86400000 ms after kNow, lies
  // between them.
  out.min_expiry_ms = 900000;
  out.max_expiry_ms = 2592000000;
  return out;
}

Frame frame() {
  Frame out;
  out.assets = {{btc(), "0.1"}, {eth(), "0.01"}};
  out.prices = {{btc(), "0.1", "100000", kNow - 500, false}, {eth(), "0.01", "3500", kNow - 500, false}};
  out.now = kNow;
  out.configuration_revision = kConfiguration;
  out.capable = true;
  out.publishing = true;
  return out;
}

// The market is shared, so a test can keep its own pointer and read the counters afterwards.
std::shared_ptr<Pricing> pricing(std::shared_ptr<FakeMarket> market,
                                 const exchange::custom::Offer& priced) {
  auto scope = agent::rfq::orchestration::Scope::create(priced, 3, kConfiguration, "token-1");
  if (!scope) ADD_FAILURE() << "scope refused";
  return std::make_shared<Pricing>(Pricing{*scope, priced, limits(), std::move(market),
                                           std::nullopt, nullptr, nullptr});
}

}  // namespace rfq_test
