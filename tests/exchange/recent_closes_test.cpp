/*
 * Checks how lists of minute closes become a realized volatility and a day-ago ticker reference,
 * and when either is refused or removed. Closes pass through window, which yields a Series keyed
 * by minute; realized_vol computes from that series, and fresh_window judges its age from a wall
 * reading plus the time elapsed since. RecentCloses ties these steps together and writes the
 * outcome into an ExchangeSnapshot, while ticker_reference works on the raw list. Times are passed
 * in as arguments, so the limits can be tested to the second; the handle test alone reads the real
 * clocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exchange/closes/realized_vol.hpp"
#include "exchange/exchange_snapshot.hpp"

namespace exchange::closes {
namespace {

const Instant kT0 = Instant{} + std::chrono::hours(10);
// Counted in minutes: multiply by 60 to compare with wall seconds, or by 60'000 for the
// milliseconds of the ticker test.
constexpr std::int64_t kMinute = 29'000'000;        // the newest close's minute in most cases
constexpr std::uint64_t kWall = kMinute * 60 + 90;  // 90 s after it

// `n` consecutive minutes ending at `newest`, prices from `first` rising by `step`.
std::vector<MinuteClose> run(std::size_t n, std::int64_t newest = kMinute, double first = 100,
                             double step = 1) {
  std::vector<MinuteClose> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The offset is cast to signed before it is subtracted, and n - 1 - i cannot wrap because i <
    // n. With 60 closes the first is newest - 59 at price 100 and the last is newest at 159.
    out.emplace_back(newest - static_cast<std::int64_t>(n - 1 - i), first + step * double(i));
  }
  return out;
}

// Computes the expected value separately: the root of the mean squared log return, with no mean
// subtracted, scaled to a 365-day year of minutes. The fixed divisor 59 is the number of returns
// between 60 closes, so pass exactly 60.
double reference_vol(const std::vector<MinuteClose>& closes) {
  double sum = 0;
  for (std::size_t i = 1; i < closes.size(); ++i) {
    const double r = std::log(closes[i].second / closes[i - 1].second);
    sum += r * r;
  }
  return std::sqrt(sum / 59.0 * 365.0 * 24.0 * 60.0);
}

// Takes the reading and checks it at the same instant, so no time elapses and the age depends on
// the series and `wall` alone.
bool fresh_at(const Series& s, std::uint64_t wall) {
  return fresh_window(s, WallReading{wall, kT0}, wall, kT0);
}

TEST(RealizedVol, NeedsSixtyConsecutivePositiveCloses) {
  struct Case {
    const char* name;
    std::vector<MinuteClose> closes;
    bool value;
  };
  std::vector<MinuteClose> gap = run(61);
  // Starting from 61 leaves 60 closes after the erase, so the count is sufficient and the refusal
  // can come only from the hole at kMinute - 30.
  gap.erase(gap.begin() + 30);  // 60 closes with a missing minute
  std::vector<MinuteClose> zero = run(60);
  // Left in, a zero would make the log returns on both sides of it infinite, and a negative price
  // would make them NaN.
  zero[10].second = 0;
  std::vector<MinuteClose> negative = run(60);
  negative[10].second = -5;
  const Case cases[] = {
      {"sixty", run(60), true},
      {"fifty-nine", run(59), false},
      {"a gap", gap, false},
      {"a zero price is skipped, leaving a gap", zero, false},
      {"a negative price is skipped, leaving a gap", negative, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realized_vol(window(c.closes)).has_value(), c.value) << c.name;
  }
  // Exact equality of doubles: reordering the arithmetic on either side may change the last bit
  // and fail this.
  EXPECT_EQ(realized_vol(window(run(60))), reference_vol(run(60)));
}

TEST(RealizedVol, ConstantPricesGiveExactlyZero) {
  // Each ratio is 1 and its logarithm 0, so the sum is exactly zero. The result must still hold a
  // value: zero volatility is not the same as no volatility.
  EXPECT_EQ(realized_vol(window(run(60, kMinute, 100, 0))), 0.0);
}

TEST(RealizedVol, SixtyOneClosesUseTheNewestSixty) {
  const std::vector<MinuteClose> all = run(61, kMinute, 100, 3);
  // Drops the close of 100 at kMinute - 60. The step of 3 makes that oldest return the largest, so
  // including it by mistake would show in the result.
  const std::vector<MinuteClose> newest(all.begin() + 1, all.end());
  const Series kept = window(all);
  EXPECT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.begin()->first, kMinute - 59);
  EXPECT_EQ(realized_vol(kept), reference_vol(newest));
}

TEST(RealizedVol, EntriesAfterThe1440thAreIgnoredEvenWhenNewer) {
  std::vector<MinuteClose> closes = run(1'440, kMinute);
  // This is entry 1'441. The cut goes by position in the list, not by minute, so the newest minute
  // kept stays kMinute.
  closes.emplace_back(kMinute + 5, 1'000);
  const Series kept = window(closes);
  EXPECT_EQ(kept.rbegin()->first, kMinute);
  // A later entry of the same minute replaces an earlier one.
  const Series replaced = window({{5, 1.0}, {5, 2.0}});
  EXPECT_EQ(replaced.at(5), 2.0);
}

TEST(FreshWindow, AgeAndFutureLimits) {
  const Series s = window(run(60));
  const std::uint64_t at = kMinute * 60;
  EXPECT_TRUE(fresh_at(s, at + 90));
  EXPECT_TRUE(fresh_at(s, at + 120));
  EXPECT_FALSE(fresh_at(s, at + 121));
  EXPECT_TRUE(fresh_at(s, at - 60));   // a minute ahead
  EXPECT_FALSE(fresh_at(s, at - 61));  // more than a minute ahead
  EXPECT_FALSE(fresh_at(Series{}, at));
  EXPECT_FALSE(fresh_at(Series{{-1, 1.0}}, at));
  // This minute fits in 64 bits but overflows once multiplied by 60, so it has to be refused
  // without doing that multiplication blindly.
  EXPECT_FALSE(fresh_at(Series{{std::numeric_limits<std::int64_t>::max() / 2, 1.0}}, at));
}

TEST(FreshWindow, ClockSetBackDoesNotAgeAFreshSeries) {
  const Series s = window(run(60));
  // Taken 60 s after the newest minute. With 30 s elapsed the age is 90 s, within the 120 s limit;
  // with 61 s elapsed it is 121 s and refused.
  const WallReading reading{kWall - 30, kT0};
  const Instant later = kT0 + std::chrono::seconds(30);
  // The system clock now reads an hour earlier; the reading plus 30 s elapsed still counts.
  EXPECT_TRUE(fresh_window(s, reading, kWall - 3'600, later));
  // Without a system clock (before the epoch) the reading alone counts.
  EXPECT_TRUE(fresh_window(s, reading, std::nullopt, later));
  EXPECT_FALSE(fresh_window(s, reading, std::nullopt, later + std::chrono::seconds(31)));
}

TEST(TickerReference, NearestCloseADayBeforeTheNewest) {
  const std::uint64_t wall_ms = static_cast<std::uint64_t>(kMinute) * 60'000 + 30'000;
  struct Case {
    const char* name;
    std::vector<MinuteClose> closes;
    std::uint64_t wall_ms;
    std::optional<ticker::TickerReference> expected;
  };
  // The reference is the close nearest to 1'440 minutes before the newest, at most two minutes
  // off, and it is returned with the newest close's minute rather than its own. A newest close 150
  // s old still passes here, which the 120 s limit of fresh_window would refuse.
  const Case cases[] = {
      {"exact", {{kMinute - 1'440, 50.0}, {kMinute, 60.0}}, wall_ms,
       ticker::TickerReference{50.0, kMinute}},
      {"two minutes off", {{kMinute - 1'438, 51.0}, {kMinute, 60.0}}, wall_ms,
       ticker::TickerReference{51.0, kMinute}},
      {"three minutes off", {{kMinute - 1'437, 51.0}, {kMinute, 60.0}}, wall_ms, std::nullopt},
      {"the first of equally near", {{kMinute - 1'441, 1.0}, {kMinute - 1'439, 2.0}, {kMinute, 60.0}},
       wall_ms, ticker::TickerReference{1.0, kMinute}},
      {"newest not last in list", {{kMinute, 60.0}, {kMinute - 1'440, 50.0}}, wall_ms,
       ticker::TickerReference{50.0, kMinute}},
      {"zero reference price", {{kMinute - 1'440, 0.0}, {kMinute, 60.0}}, wall_ms, std::nullopt},
      {"newest three minutes old", {{kMinute - 1'440, 50.0}, {kMinute, 60.0}},
       wall_ms + 3 * 60'000, std::nullopt},
      {"newest two minutes old", {{kMinute - 1'440, 50.0}, {kMinute, 60.0}}, wall_ms + 2 * 60'000,
       ticker::TickerReference{50.0, kMinute}},
      {"newest two minutes ahead", {{kMinute - 1'440, 50.0}, {kMinute, 60.0}},
       wall_ms - 2 * 60'000, std::nullopt},
      {"empty", {}, wall_ms, std::nullopt},
      {"target overflows",
       {{std::numeric_limits<std::int64_t>::min() + 5, 1.0}}, wall_ms, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ticker_reference(c.closes, c.wall_ms), c.expected) << c.name;
  }
  EXPECT_TRUE(full_day("/market/BTC/closes?limit=1440"));
  EXPECT_FALSE(full_day("/market/BTC/closes?limit=60"));
}

TEST(RecentCloses, FreshReadShowsTheValueAndAStaleReadRemovesIt) {
  ExchangeSnapshot snapshot;
  snapshot.sheets.push_back(Sheet{"BTC", {}, 0, 1, std::nullopt});
  snapshot.sheets.push_back(Sheet{"ETH", {}, 0, 1, std::nullopt});
  snapshot.realized_vol.push_back({"ETH", 0.2});
  RecentCloses recent;
  const WallReading reading{kWall, kT0};

  // One call fills three places: the snapshot's list, the sheet of the same symbol and the stored
  // series with its computation time. ETH is there to show that other assets are left alone.
  const auto vol = recent.apply(snapshot, "BTC", run(60), reading, kWall, kT0);
  ASSERT_TRUE(vol);
  EXPECT_EQ(snapshot.realized_vol.back(), (RealizedVol{"BTC", *vol}));
  EXPECT_EQ(snapshot.sheets[0].realized_vol, *vol);
  EXPECT_FALSE(snapshot.sheets[1].realized_vol);
  EXPECT_EQ(recent.series.at("BTC").size(), 60u);
  EXPECT_EQ(recent.computed_at.at("BTC"), kT0);

  // The same series 121 s old gives nothing and removes the previous value.
  const std::uint64_t late = kMinute * 60 + 121;
  EXPECT_FALSE(recent.apply(snapshot, "BTC", run(60), WallReading{late, kT0}, late, kT0));
  EXPECT_EQ(snapshot.realized_vol, (std::vector<RealizedVol>{{"ETH", 0.2}}));
  EXPECT_FALSE(snapshot.sheets[0].realized_vol);
  EXPECT_FALSE(recent.series.contains("BTC"));
}

TEST(RecentCloses, ExpiryListsOnlyStaleSeries) {
  ExchangeSnapshot snapshot;
  RecentCloses recent;
  const WallReading reading{kWall, kT0};
  recent.apply(snapshot, "BTC", run(60), reading, kWall, kT0);
  recent.apply(snapshot, "ETH", run(60, kMinute + 1), reading, kWall, kT0);
  const Instant later = kT0 + std::chrono::seconds(31);  // BTC 121 s old, ETH 61 s
  EXPECT_EQ(recent.stale(reading, kWall + 31, later), std::vector<std::string>{"BTC"});
  // The stale call names assets and leaves removal to the caller. The range expression is
  // evaluated once, so invalidating inside the loop does not query it again.
  for (const std::string& asset : recent.stale(reading, kWall + 31, later)) {
    recent.invalidate(snapshot, asset);
  }
  ASSERT_EQ(snapshot.realized_vol.size(), 1u);
  EXPECT_EQ(snapshot.realized_vol[0].symbol, "ETH");
}

TEST(RecentCloses, TickerReferenceIsReplacedOrRemoved) {
  ExchangeSnapshot snapshot;
  set_ticker_reference(snapshot, "BTC", ticker::TickerReference{1.0, 5});
  EXPECT_EQ(snapshot.ticker_references.at("BTC").price, 1.0);
  // An empty reference erases the entry instead of storing a blank one.
  set_ticker_reference(snapshot, "BTC", std::nullopt);
  EXPECT_FALSE(snapshot.ticker_references.contains("BTC"));
}

TEST(RecentCloses, HandleChoosesByReadPath) {
  // Against the real clocks: closes ending at the current minute.
  const Instant now = std::chrono::steady_clock::now();
  const WallReading reading = WallReading::take(now);
  const auto minute = static_cast<std::int64_t>(system_millis() / 60'000);
  // It takes 1'441 closes to reach back exactly 1'440 minutes, so the reference is the first
  // price, 100.
  std::vector<MinuteClose> day = run(1'441, minute);
  ExchangeSnapshot snapshot;
  RecentCloses recent;
  recent.handle(snapshot, "BTC", day, "/market/BTC/closes?limit=1440", reading, now);
  EXPECT_EQ(snapshot.ticker_references.at("BTC"), (ticker::TickerReference{100.0, minute}));
  EXPECT_TRUE(snapshot.realized_vol.empty());
  // Sixty closes with an empty path go to the volatility side. The day's read above left
  // realized_vol empty although it held enough closes, so the path decides, not the length.
  recent.handle(snapshot, "BTC", run(60, minute), "", reading, now);
  ASSERT_EQ(snapshot.realized_vol.size(), 1u);
  EXPECT_TRUE(recent.series.contains("BTC"));
}

}  // namespace
}  // namespace exchange::closes
