#pragma once

// The last hour of one-minute closes of each asset and what the connection derives from them: the
// realised volatility over exactly 60 consecutive closes, whether a series is recent, and the
// ticker reference 1,440 minutes before the newest close of a full-day read. Minutes count whole
// minutes since the Unix epoch; prices are 64-bit floats. Pure functions and one plain record that
// the connection task owns; the wall clock and the monotonic instant are passed in.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/ticker/ticker_reference.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace exchange::closes {

using Instant = std::chrono::steady_clock::time_point;
using Series = std::map<std::int64_t, double>;           // minute → close
using MinuteClose = std::pair<std::int64_t, double>;     // as read, in list order

inline constexpr std::size_t kWindow = 60;
inline constexpr std::size_t kMostRead = 1'440;

// The system wall clock in whole seconds since the epoch; none when the clock is before it.
std::optional<std::uint64_t> system_seconds();
// The system wall clock in ms since the epoch; 0 when the clock is before it.
std::uint64_t system_millis();

// The wall clock read when the connection's state was built, with the monotonic instant of the
// reading, so that a clock set back does not age a fresh series.
struct WallReading {
  std::uint64_t seconds = 0;  // 0 when the system clock was before the epoch
  Instant at{};

  static WallReading take(Instant now);
  bool operator==(const WallReading&) const = default;
};

// Annualised volatility from exactly 60 consecutive minutes of positive finite closes: the root of
// the mean squared log return (no mean subtracted) times the minutes of a 365-day year.
std::optional<double> realized_vol(const Series& series);

// Whether the newest close is at most 120 s old and at most 60 s in the future. `now` is the
// monotonic instant, `wall_seconds` the system clock (none before the epoch).
bool fresh_window(const Series& series, const WallReading& reading,
                  std::optional<std::uint64_t> wall_seconds, Instant now);

// The series a read gives: its first 1,440 entries in list order, positive finite closes only, a
// later entry replacing an earlier one of the same minute, then the 60 newest minutes.
Series window(const std::vector<MinuteClose>& closes);

// True for the full-day closes read, whose path ends with "?limit=1440".
bool full_day(std::string_view path);

// The close nearest to 1,440 minutes before the newest (the first in list order among equally
// near), valid when within 2 minutes of that target, positive finite, and the newest close at most
// 1 minute ahead of and less than 3 minutes behind `wall_ms` (ms since the epoch).
std::optional<ticker::TickerReference> ticker_reference(const std::vector<MinuteClose>& closes,
                                                        std::uint64_t wall_ms);

// Removes every realised volatility of `asset` from the list and from its sheet rows.
void forget(ExchangeSnapshot& snapshot, std::string_view asset);
// Appends the realised volatility of `asset` and shows it on its sheet rows.
void show(ExchangeSnapshot& snapshot, std::string_view asset, double vol);
// Replaces the asset's ticker reference (removes it when none).
void set_ticker_reference(ExchangeSnapshot& snapshot, const std::string& asset,
                          const std::optional<ticker::TickerReference>& reference);

// The connection task's recent closes: the last hour of each asset with a current realised
// volatility, and when that volatility was computed.
struct RecentCloses {
  std::map<std::string, Series> series;
  std::map<std::string, Instant> computed_at;

  // Handles a non-full-day closes read or message of `asset`: forgets the asset (also in the
  // snapshot), then keeps the window and shows its volatility when it has one and is fresh.
  // Returns the volatility shown.
  std::optional<double> apply(ExchangeSnapshot& snapshot, const std::string& asset,
                              const std::vector<MinuteClose>& closes, const WallReading& reading,
                              std::optional<std::uint64_t> wall_seconds, Instant now);
  // Handles a closes effect read from `path` (empty for a socket message): a full-day read sets
  // or removes the ticker reference; any other recomputes the realised volatility.
  void handle(ExchangeSnapshot& snapshot, const std::string& asset,
              const std::vector<MinuteClose>& closes, std::string_view path,
              const WallReading& reading, Instant now);
  // Forgets the asset here and in the snapshot.
  void invalidate(ExchangeSnapshot& snapshot, const std::string& asset);
  // The assets whose series is no longer fresh, in symbol order (each to be invalidated).
  std::vector<std::string> stale(const WallReading& reading,
                                 std::optional<std::uint64_t> wall_seconds, Instant now) const;
  void clear();
};

}  // namespace exchange::closes
