/*
 * Records agent turns as bounded text logs and writes them out as JSON. `start` opens a run and
 * returns its id, `push` adds cleaned lines under that id, and `finish` stores the outcome, which
 * is also what marks the run closed. Calls with an id that is closed or no longer kept do nothing.
 */
#include "agent/console.hpp"

#include <limits>

#include "agent/sanitize.hpp"
#include "util/json/writer.hpp"

namespace agent::console {
namespace {

constexpr std::string_view kSeparator = " \xc2\xb7 ";
constexpr std::string_view kLimitLine = "Console limit reached; further output omitted.\n";
// Leaves 1,536 bytes above `kTextLimit` (261,632 - 260,096) for the limit line and the closing
// line, which are appended without a size check.
constexpr std::size_t kReserved = 261632;

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

void ConsoleRun::write(util::json::Writer& w) const {
  w.begin_object();
  w.key("id");
  w.unsigned_integer(id);
  w.key("trigger");
  w.string(trigger);
  w.key("startedAt");
  w.unsigned_integer(started_at);
  w.key("durationMs");
  if (duration_ms) {
    w.unsigned_integer(*duration_ms);
  } else {
    w.null();
  }
  w.key("outcome");
  if (outcome) {
    w.string(*outcome);
  } else {
    w.null();
  }
  w.key("text");
  w.string(text);
  w.key("truncated");
  w.boolean(truncated);
  w.end_object();
}

// The clock is held by reference and must outlive the console.
Console::Console(const util::async::Clock& clock, WallClock wall)
    : clock_(clock), wall_(std::move(wall)) {}

std::int64_t Console::system_wall_clock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t Console::start(std::string_view trigger) {
  ConsoleRun run;
  // Ids begin at 1 and `clear` does not reset the counter, so an old id cannot reach a newer run.
  run.id = ++last_id_;
  run.trigger = std::string(trigger);
  const auto wall = wall_();
  run.started_at = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  // Durations are measured with this clock, not the wall clock, whose value serves only as the
  // displayed start time.
  run.started = clock_.now();
  run.text.reserve(kReserved);
  run.text.append("Run started").append(kSeparator).append(trigger).append("\n");
  runs_.push_back(std::move(run));
  while (runs_.size() > kKeptRuns) runs_.pop_front();
  return last_id_;
}

ConsoleRun* Console::open_run(std::uint64_t id) {
  for (auto& run : runs_)
    if (run.id == id && !run.outcome) return &run;
  return nullptr;
}

void Console::push(std::uint64_t id, std::string_view label, std::string_view text) {
  ConsoleRun* run = open_run(id);
  if (!run || run->truncated) return;
  std::size_t taken = 0;
  while (!text.empty() && taken < kLinesPerPush) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "a\r\n\nb" is taken as "a" and "b"; the blank line between is skipped and does not count
    // towards the 64.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) continue;
    ++taken;
    const std::string cleaned = sanitize::console_line(line);
    std::string entry;
    entry.append(label).append(kSeparator).append(cleaned).append("\n");
    // Measured after cleaning, with label and newline included. An entry that does not fit is left
    // out whole, and later pushes to this run are ignored.
    if (run->text.size() + entry.size() > kTextLimit) {
      run->text.append(kLimitLine);
      run->truncated = true;
      return;
    }
    run->text.append(entry);
    // Drops the rest of this text only; the next `push` to the run continues normally.
    if (cleaned.find("[redacted]") != std::string::npos) return;
  }
}

void Console::finish(std::uint64_t id, runner::Outcome outcome) {
  ConsoleRun* run = open_run(id);
  if (!run) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - run->started).count();
  run->duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  run->outcome = std::string(runner::outcome_name(outcome));
  // Added to truncated runs too, so their text still ends with outcome and duration.
  run->text.append("Run ended")
      .append(kSeparator)
      .append(*run->outcome)
      .append(kSeparator)
      .append(std::to_string(*run->duration_ms))
      .append(" ms\n");
}

void Console::write_runs(util::json::Writer& w) const {
  w.begin_array();
  for (const auto& run : runs_) run.write(w);
  w.end_array();
}

}  // namespace agent::console
