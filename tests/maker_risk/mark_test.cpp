// The live price the risk monitor may use, read from the exchange snapshot.

#include "maker_risk/monitor/mark.hpp"

#include <gtest/gtest.h>

#include "exchange/exchange_snapshot.hpp"

namespace maker_risk::monitor {
namespace {

constexpr std::int64_t kNow = 1767225600000;

// BTCUSDT live on connection 3, priced by its listed source at `kNow`.
exchange::ExchangeSnapshot priced(std::string price = "100123.45") {
  // The number 3 is stamped on the catalog, the feed and the price. These must agree, and the
  // cases below break one stamp at a time.
  exchange::ExchangeSnapshot s;
  s.connection_healthy = true;
  s.catalog_generation = 3;
  s.feed_status.push_back({"BTCUSDT", exchange::FeedLiveness::live, "2026-01-01T00:00:00Z", 3});
  s.source_prices["BTCUSDT"] = exchange::SourcePrice{"binance-spot", std::move(price), 3, kNow};
  s.take_assets.set({lane_b::take::TakeAsset{
      {"BTCUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"}, std::nullopt}});
  return s;
}

// A price may be up to 5'000 ms old or 1'000 ms ahead of the given time, both ends included.
// ETHUSDT has no entry in the snapshot, so it gives nothing.
TEST(Mark, GivesTheFreshPriceOfALiveFeed) {
  EXPECT_EQ(mark(priced(), "BTCUSDT", kNow), 100123.45);
  EXPECT_EQ(mark(priced(), "BTCUSDT", kNow + 5'000), 100123.45);
  EXPECT_FALSE(mark(priced(), "BTCUSDT", kNow + 5'001));
  EXPECT_EQ(mark(priced(), "BTCUSDT", kNow - 1'000), 100123.45);
  EXPECT_FALSE(mark(priced(), "BTCUSDT", kNow - 1'001));
  EXPECT_FALSE(mark(priced(), "ETHUSDT", kNow));
}

TEST(Mark, GivesNothingWhenAnyCheckFails) {
  const struct {
    const char* name;
    void (*change)(exchange::ExchangeSnapshot&);
  } cases[] = {
      {"health unknown", [](auto& s) { s.connection_healthy.reset(); }},
      {"unhealthy", [](auto& s) { s.connection_healthy = false; }},
      {"feed paused", [](auto& s) { s.feed_status[0].status = exchange::FeedLiveness::paused; }},
      {"feed of an earlier connection", [](auto& s) { s.feed_status[0].generation = 2; }},
      {"another source",
       [](auto& s) { s.source_prices["BTCUSDT"].source = "hyperliquid-xyz-perp"; }},
      {"not offered", [](auto& s) { s.take_assets.set({}); }},
      {"price of an earlier connection",
       [](auto& s) { s.source_prices["BTCUSDT"].generation = 2; }},
  };
  // Each case breaks one condition on a new copy of a snapshot that does give a price, so the
  // empty result comes from that condition.
  for (const auto& c : cases) {
    auto s = priced();
    c.change(s);
    EXPECT_FALSE(mark(s, "BTCUSDT", kNow)) << c.name;
  }
  // The text must read as a finite number above zero; 1e999 is past the range of a double.
  for (const char* text : {"0", "-1", "abc", "inf", "1e999", ""}) {
    EXPECT_FALSE(mark(priced(text), "BTCUSDT", kNow)) << text;
  }
}

}  // namespace
}  // namespace maker_risk::monitor
