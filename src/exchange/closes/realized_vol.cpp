/*
 * Turns one-minute closes into two figures per asset in the exchange snapshot: annualised realized
 * volatility and a reference price from about a day earlier. The request path picks the branch in
 * `handle`. Volatility passes through `window`, `realized_vol` and `fresh_window` before the kept
 * series, its computation time and the snapshot change together; the day reference goes straight
 * to the snapshot. A read that fails its checks removes the earlier figure, and `stale` lets the
 * caller find kept series that have since aged out.
 */
#include "exchange/closes/realized_vol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exchange/exchange_snapshot.hpp"

namespace exchange::closes {

namespace {

bool positive_finite(double value) {
  return value > 0 && std::isfinite(value);
}

constexpr std::int64_t kDayMinutes = 1'440;

}  // namespace

std::optional<std::uint64_t> system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t system_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A clock before the epoch is recorded as 0 seconds, so freshness then depends on a later wall
// reading.
WallReading WallReading::take(Instant now) {
  return WallReading{system_seconds().value_or(0), now};
}

// Root of the summed squared log returns over 59, scaled by the 525,600 minutes of a 365-day year.
// No mean is subtracted, and unchanged prices give 0, which is still a value.
std::optional<double> realized_vol(const Series& series) {
  if (series.size() != kWindow) return std::nullopt;
  for (const auto& [minute, price] : series) {
    if (!positive_finite(price)) return std::nullopt;
  }
  double sum = 0;
  auto previous = series.begin();
  for (auto it = std::next(previous); it != series.end(); previous = it, ++it) {
    std::int64_t step = 0;
    // Each return must span exactly one minute; a gap would count a longer move as a one-minute
    // one.
    if (__builtin_sub_overflow(it->first, previous->first, &step) || step != 1) {
      return std::nullopt;
    }
    const double r = std::log(it->second / previous->second);
    sum += r * r;
  }
  return std::sqrt(sum / 59.0 * 365.0 * 24.0 * 60.0);
}

// Accepts a newest close from 60 seconds ahead of the wall time to 120 seconds behind it. Newest
// minute 100 becomes second 6,000, so wall times 5,940 through 6,120 pass.
bool fresh_window(const Series& series, const WallReading& reading,
                  std::optional<std::uint64_t> wall_seconds, Instant now) {
  if (series.empty()) return false;
  const std::int64_t newest = series.rbegin()->first;
  std::int64_t newest_seconds = 0;
  if (newest < 0 || __builtin_mul_overflow(newest, std::int64_t{60}, &newest_seconds)) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - reading.at).count();
  const std::uint64_t since_reading =
      reading.seconds + static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  // The later of the two estimates wins, so a system clock set back cannot make an old window look
  // fresh.
  const std::uint64_t wall = wall_seconds ? std::max(*wall_seconds, since_reading) : since_reading;
  const auto close_at = static_cast<std::uint64_t>(newest_seconds);
  if (close_at > wall && close_at - wall > 60) return false;
  const std::uint64_t age = wall > close_at ? wall - close_at : 0;
  return age <= 120;
}

Series window(const std::vector<MinuteClose>& closes) {
  Series out;
  const std::size_t n = std::min(closes.size(), kMostRead);
  for (std::size_t i = 0; i < n; ++i) {
    // A skipped price leaves its minute out, and `realized_vol` refuses the window if that leaves
    // a gap or too few closes.
    if (!positive_finite(closes[i].second)) continue;
    // When a minute repeats, the last usable price read for it wins.
    out[closes[i].first] = closes[i].second;
  }
  while (out.size() > kWindow) out.erase(out.begin());
  return out;
}

bool full_day(std::string_view path) {
  return path.ends_with("?limit=1440");
}

// Looks for the close nearest to 1,440 minutes before the newest. With newest 10,000 the target is
// 8,560, minutes 8,558 to 8,562 qualify, and the current minute must lie between 9,999 and 10,002.
std::optional<ticker::TickerReference> ticker_reference(const std::vector<MinuteClose>& closes,
                                                        std::uint64_t wall_ms) {
  if (closes.empty()) return std::nullopt;
  std::int64_t newest = closes.front().first;
  for (const auto& [minute, price] : closes) newest = std::max(newest, minute);
  std::int64_t target = 0;
  if (__builtin_sub_overflow(newest, kDayMinutes, &target)) return std::nullopt;
  const MinuteClose* nearest = nullptr;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (const MinuteClose& close : closes) {
    // |minute − target| as an unsigned distance (cannot overflow in 64 unsigned bits).
    const std::uint64_t distance =
        close.first >= target
            ? static_cast<std::uint64_t>(close.first) - static_cast<std::uint64_t>(target)
            : static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(close.first);
    // On equal distances the earlier list entry stays.
    if (nearest == nullptr || distance < best) {
      nearest = &close;
      best = distance;
    }
  }
  // An unusable price at the nearest minute ends the search; the next nearest is not tried.
  if (best > 2 || !positive_finite(nearest->second)) return std::nullopt;
  const auto now = static_cast<std::int64_t>(wall_ms / 60'000);
  if (newest > now + 1) return std::nullopt;
  std::int64_t behind = 0;
  if (__builtin_sub_overflow(now, newest, &behind) || behind >= 3) return std::nullopt;
  return ticker::TickerReference{nearest->second, newest};
}

void forget(ExchangeSnapshot& snapshot, std::string_view asset) {
  std::erase_if(snapshot.realized_vol, [&](const RealizedVol& rv) { return rv.symbol == asset; });
  for (Sheet& row : snapshot.sheets) {
    if (row.symbol == asset) row.realized_vol.reset();
  }
}

void show(ExchangeSnapshot& snapshot, std::string_view asset, double vol) {
  snapshot.realized_vol.push_back(RealizedVol{std::string(asset), vol});
  for (Sheet& row : snapshot.sheets) {
    if (row.symbol == asset) row.realized_vol = vol;
  }
}

void set_ticker_reference(ExchangeSnapshot& snapshot, const std::string& asset,
                          const std::optional<ticker::TickerReference>& reference) {
  // `emplace` keeps an existing entry, so the old one must go first; an empty reference thus just
  // removes it.
  snapshot.ticker_references.erase(asset);
  if (reference) snapshot.ticker_references.emplace(asset, *reference);
}

std::optional<double> RecentCloses::apply(ExchangeSnapshot& snapshot, const std::string& asset,
                                          const std::vector<MinuteClose>& closes,
                                          const WallReading& reading,
                                          std::optional<std::uint64_t> wall_seconds, Instant now) {
  Series kept = window(closes);
  const auto vol = realized_vol(kept);
  const bool fresh = vol && fresh_window(kept, reading, wall_seconds, now);
  // Runs even when the new read is refused, and before `show`, which appends without looking for
  // an existing entry.
  invalidate(snapshot, asset);
  if (!fresh) return std::nullopt;
  series[asset] = std::move(kept);
  computed_at[asset] = now;
  show(snapshot, asset, *vol);
  return vol;
}

void RecentCloses::handle(ExchangeSnapshot& snapshot, const std::string& asset,
                          const std::vector<MinuteClose>& closes, std::string_view path,
                          const WallReading& reading, Instant now) {
  if (full_day(path)) {
    set_ticker_reference(snapshot, asset, ticker_reference(closes, system_millis()));
  } else {
    apply(snapshot, asset, closes, reading, system_seconds(), now);
  }
}

void RecentCloses::invalidate(ExchangeSnapshot& snapshot, const std::string& asset) {
  series.erase(asset);
  computed_at.erase(asset);
  forget(snapshot, asset);
}

// Returns copies of the names and removes nothing, so the caller can invalidate each one after the
// loop.
std::vector<std::string> RecentCloses::stale(const WallReading& reading,
                                             std::optional<std::uint64_t> wall_seconds,
                                             Instant now) const {
  std::vector<std::string> out;
  for (const auto& [asset, kept] : series) {
    if (!fresh_window(kept, reading, wall_seconds, now)) out.push_back(asset);
  }
  return out;
}

// Empties only the kept series and times; figures already in a snapshot stay until `forget`
// removes them.
void RecentCloses::clear() {
  series.clear();
  computed_at.clear();
}

}  // namespace exchange::closes
