// Recent closes as the connection keeps them, against the simulated exchange over real sockets on
// a manual clock: realized vol of each listed asset (in the list and on its sheet row), the chart
// series, the ticker reference of the full-day read, and what a failed read removes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "charts/series.hpp"
#include "exchange/support/connection_fixture.hpp"

namespace exchange::real {
namespace {

using RecentClosesOverTheSocket = ConnectionFixture;

std::optional<double> vol_of(const ExchangeSnapshot& s, const std::string& asset) {
  const auto found = std::find_if(s.realized_vol.begin(), s.realized_vol.end(),
                                  [&](const RealizedVol& rv) { return rv.symbol == asset; });
  if (found == s.realized_vol.end()) return std::nullopt;
  return found->value;
}

const Sheet* row_of(const ExchangeSnapshot& s, const std::string& asset) {
  const auto found = std::find_if(s.sheets.begin(), s.sheets.end(),
                                  [&](const Sheet& row) { return row.symbol == asset; });
  return found == s.sheets.end() ? nullptr : &*found;
}

TEST_F(RecentClosesOverTheSocket, RealizedVolTickerReferencesAndChartsFromTheExchangesCloses) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready());
  const std::vector<std::string> symbols = snapshot().symbols();
  ASSERT_GE(symbols.size(), 2u);
  const auto complete = [&] {
    const auto s = snapshot();
    return std::all_of(symbols.begin(), symbols.end(), [&](const std::string& asset) {
      return vol_of(s, asset) && s.ticker_references.contains(asset);
    });
  };
  ASSERT_TRUE(SimExchange::eventually(complete, 5s, [&] { clock.advance(125ms); }));
  {
    const auto s = snapshot();
    for (const std::string& asset : symbols) {
      SCOPED_TRACE(asset);
      EXPECT_TRUE(std::isfinite(*vol_of(s, asset)) && *vol_of(s, asset) > 0);
      EXPECT_GT(s.ticker_references.at(asset).price, 0);
      // The hour from the socket and the day read over HTTP, merged per minute, cut to 500.
      const auto chart = charts::read(s, asset, 1000);
      ASSERT_TRUE(chart.has_value());
      EXPECT_EQ(chart->size(), charts::kMaxCloses);
      EXPECT_TRUE(std::is_sorted(chart->begin(), chart->end(),
                                 [](const auto& a, const auto& b) { return a.time < b.time; }));
      EXPECT_EQ(s.ticker_references.at(asset).newest_minute * 60'000, chart->back().time);
    }
  }

  // A quoted asset's sheet row carries its realized vol.
  const std::string quoted = symbols.at(1);
  PartialSheetUpdate update;
  update.symbol = quoted;
  update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  update.edge = 0.01;
  update.max_size = 2;
  util::Status admitted;
  ASSERT_TRUE(SimExchange::eventually([&] {
    admitted = run(client->send_partial_sheet_update(update));
    return admitted.has_value();
  }, 5s)) << admitted.error();
  ASSERT_TRUE(SimExchange::eventually([&] { return row_of(snapshot(), quoted) != nullptr; }, 5s,
                                      [&] { clock.advance(125ms); }));
  {
    const auto s = snapshot();
    EXPECT_EQ(row_of(s, quoted)->realized_vol, vol_of(s, quoted));
  }

  // A failed full-day read removes that asset's ticker reference; the others are read again.
  const std::string api = sim.http_url().substr(sim.http_url().find('/', std::string("http://").size()));
  const std::string failed = symbols.at(0);
  sim.control("/route/next", {{"path", api + "/market/" + failed + "/closes?limit=1440"},
                              {"status", 500},
                              {"body", R"({"code":"internal","detail":"x"})"}});
  const std::size_t before = upgrades();
  sim.control("/socket/drop", nlohmann::json::object());
  ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() > before; }, 5s,
                                      [&] { clock.advance(125ms); }));
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto s = snapshot();
    return std::all_of(symbols.begin() + 1, symbols.end(),
                       [&](const std::string& asset) { return s.ticker_references.contains(asset); });
  }, 5s, [&] { clock.advance(125ms); }));
  EXPECT_FALSE(snapshot().ticker_references.contains(failed));
  EXPECT_TRUE(vol_of(snapshot(), failed).has_value());  // the socket's hour still gave it

  // A failed hour read (the 60-second refresh) forgets that asset's realized vol, on its row too.
  ASSERT_TRUE(SimExchange::eventually([&] { return row_of(snapshot(), quoted) != nullptr; }, 5s,
                                      [&] { clock.advance(125ms); }));
  sim.control("/route/next", {{"path", api + "/market/" + quoted + "/closes?limit=60"},
                              {"status", 500},
                              {"body", R"({"code":"internal","detail":"x"})"}});
  // Slowly, so that the exchange's real-time ticks keep the connection from going silent; the
  // exchange's own clock moves with it so that its closes stay recent.
  for (int i = 0; i < 61 * 8; ++i) {
    clock.advance(125ms);
    if (i % 8 == 7) sim.control("/clock/advance", {{"ms", 1000}});
    std::this_thread::sleep_for(8ms);
  }
  const std::size_t upgrades_now = upgrades();
  ASSERT_TRUE(SimExchange::eventually([&] {
    for (const auto& entry : sim.received("http")) {
      if (entry.at("path") == api + "/market/" + quoted + "/closes?limit=60") return true;
    }
    return false;
  }, 5s, [&] { clock.advance(125ms); }));
  ASSERT_TRUE(SimExchange::eventually([&] { return !vol_of(snapshot(), quoted).has_value(); }, 5s,
                                      [&] { clock.advance(125ms); }));
  const auto s = snapshot();
  EXPECT_EQ(upgrades(), upgrades_now);
  ASSERT_NE(row_of(s, quoted), nullptr);
  EXPECT_FALSE(row_of(s, quoted)->realized_vol.has_value());
  EXPECT_TRUE(vol_of(s, failed).has_value());
}

}  // namespace
}  // namespace exchange::real
