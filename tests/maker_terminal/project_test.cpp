// The maker terminal's view of an exchange snapshot, and the revision of the application snapshot.

#include "maker_terminal/project.hpp"

#include <gtest/gtest.h>

#include "exchange/exchange_snapshot.hpp"

namespace maker_terminal {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Id, display id and time are the parameters because they decide the order of the list and the
// match with the shown rows; the other values are fixed.
Fill fill(std::string id, std::uint64_t display_id, std::int64_t at) {
  return Fill{std::move(id),
              display_id,
              "contract_1",
              "maker",
              at,
              Leg{"binance-spot", "BTCUSDT", "above", "100000", 1767229200000},
              1,
              "0.450",
              "0.00"};
}

// A row as the exchange snapshot lists it. Its number is matched with the display id of a stored
// fill.
exchange::Fill row(std::uint64_t id) {
  return exchange::Fill{id, "BTC ≥ 100,000", 1, "0.450", "0.00", "maker"};
}

TEST(Project, ListsShownFillsNewestFirstAndPositionsWithTheirStoredFill) {
  exchange::ExchangeSnapshot s;
  s.catalog_generation = 2;
  // Fills b and a share the time 1000 and are stored in the reverse of their id order, so the
  // expected a before b can't come from insertion order or display id.
  s.maker_terminal.record(fill("b", 1, 1000));
  s.maker_terminal.record(fill("a", 2, 1000));
  s.maker_terminal.record(fill("c", 3, 2000));
  s.maker_terminal.record(fill("hidden", 4, 3000));
  s.fills.set({row(1), row(2), row(3)});
  // Position 3 finds its stored fill c. Position 9 has no stored fill and must still be listed,
  // with an empty fill id and its locked amount intact.
  s.positions.set({exchange::OpenPosition{row(3), "2.50"}, exchange::OpenPosition{row(9), "1.00"}});
  // The third value is the connection a price came from. It has to equal the catalog generation 2,
  // so SOLUSDT with 1 is left out; ETHUSDT is inserted first but BTCUSDT must come first.
  s.source_prices["ETHUSDT"] = exchange::SourcePrice{"binance-spot", "3500", 2, 10};
  s.source_prices["BTCUSDT"] = exchange::SourcePrice{"binance-spot", "100000", 2, 11};
  s.source_prices["SOLUSDT"] = exchange::SourcePrice{"binance-spot", "150", 1, 12};

  const View view = project(s, Instant{});
  ASSERT_EQ(view.fills.size(), 3u);  // display id 3 shown twice, 4 not shown
  EXPECT_EQ(view.fills[0].id, "c");
  EXPECT_EQ(view.fills[1].id, "a");  // equal times by id
  EXPECT_EQ(view.fills[2].id, "b");
  ASSERT_EQ(view.prices.size(), 2u);  // the earlier connection's price is left out
  EXPECT_EQ(view.prices[0].asset, "BTCUSDT");
  ASSERT_EQ(view.positions.size(), 2u);
  EXPECT_EQ(view.positions[0].fill_id, "c");
  EXPECT_EQ(view.positions[1].fill_id, std::nullopt);
  EXPECT_EQ(view.positions[1].locked_usd, "1.00");
  EXPECT_FALSE(view.server_time_ms);
  EXPECT_FALSE(view.server_clock_age_ms);
  EXPECT_EQ(view.connection_generation, 2u);
}

TEST(Project, ReportsTheServerTimeAndCompletePositions) {
  exchange::ExchangeSnapshot s;
  s.catalog_generation = 2;
  s.server_clock = exchange::ServerClock{1767225600000, Instant{}};
  s.positions_generation = 2;
  // Projecting 1500 ms after the clock was read moves the server time forward by the same amount,
  // to 1767225601500, and reports 1500 as the age of the reading.
  const View view = project(s, Instant{} + std::chrono::milliseconds(1500));
  EXPECT_EQ(view.server_time_ms, 1767225601500);
  EXPECT_EQ(view.server_clock_age_ms, 1500u);
  // Positions are complete when their generation equals the catalog generation and the terminal
  // does not hold them as pending.
  EXPECT_TRUE(view.positions_complete);

  // The two generations still agree at 2 after this call, so the pending mark alone makes the
  // positions incomplete. Clearing also takes the ledger's revision from 0 to 1.
  s.maker_terminal.clear();  // a disconnect: positions pending again
  const View cleared = project(s, Instant{});
  EXPECT_FALSE(cleared.positions_complete);
  EXPECT_EQ(cleared.pnl_revision, 1u);
}

TEST(Revision, RisesWhenWhatTheSnapshotShowsChanges) {
  exchange::ExchangeSnapshot s;
  // The object remembers what it last observed, so one instance has to follow the whole sequence.
  // Repeating an observation returns the same number.
  Revision revision;
  EXPECT_EQ(revision.observe("acct", true, s), 1u);
  EXPECT_EQ(revision.observe("acct", true, s), 1u);
  s.catalog_generation = 2;  // a new connection
  EXPECT_EQ(revision.observe("acct", true, s), 2u);
  s.maker_terminal.raise_revision();
  EXPECT_EQ(revision.observe("acct", true, s), 3u);
  // Losing the account id is a change like any other, even though nothing in the exchange snapshot
  // moved.
  EXPECT_EQ(revision.observe(std::nullopt, true, s), 4u);
}

}  // namespace
}  // namespace maker_terminal
