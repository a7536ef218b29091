#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/runner/outcome.hpp"
#include "util/async/clock.hpp"

namespace util::json {
class Writer;
}

namespace agent::console {

inline constexpr std::size_t kKeptRuns = 20;
inline constexpr std::size_t kTextLimit = 260096;
inline constexpr std::size_t kLinesPerPush = 64;

// One agent turn as the console keeps it.
struct ConsoleRun {
  std::uint64_t id = 0;
  std::string trigger;
  std::uint64_t started_at = 0;  // wall clock, ms since the epoch (0 before it)
  util::async::Clock::time_point started;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> outcome;  // absent while the run is open
  std::string text;
  bool truncated = false;

  // {"id","trigger","startedAt","durationMs","outcome","text","truncated"}, null while open.
  void write(util::json::Writer& w) const;
};

// The bounded, cleaned log of the latest agent turns: at most 20 runs, at most 260,096 bytes of
// text each, every line cleaned before it is stored. Callers hold the console's mutex.
class Console {
 public:
  // Milliseconds since the Unix epoch, negative before it.
  using WallClock = std::function<std::int64_t()>;

  explicit Console(const util::async::Clock& clock = util::async::Clock::steady(),
                   WallClock wall = system_wall_clock);

  // Opens a run; the oldest runs beyond 20 are dropped, open or not.
  std::uint64_t start(std::string_view trigger);
  // Adds up to 64 non-blank lines of `text` under `label` to an open run, each cleaned; stops
  // after a redacted line or at the size limit.
  void push(std::uint64_t run, std::string_view label, std::string_view text);
  // Closes an open run with its outcome and duration.
  void finish(std::uint64_t run, runner::Outcome outcome);

  const std::deque<ConsoleRun>& runs() const { return runs_; }
  // Drops every run (the exchange account changed).
  void clear() { runs_.clear(); }
  // The kept runs, oldest first, as the agent snapshot's "runs".
  void write_runs(util::json::Writer& w) const;

  static std::int64_t system_wall_clock();

 private:
  ConsoleRun* open_run(std::uint64_t id);

  const util::async::Clock& clock_;
  WallClock wall_;
  std::deque<ConsoleRun> runs_;
  std::uint64_t last_id_ = 0;
};

// The console as the agent controller shares it: behind its own mutex.
struct LockedConsole {
  std::mutex mutex;
  Console console;
};

}  // namespace agent::console
