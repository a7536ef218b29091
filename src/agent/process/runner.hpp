#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/process/command.hpp"
#include "agent/process/groups.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent::process {

inline constexpr std::size_t kTailBytes = 65536;
inline constexpr std::size_t kChunkBytes = 4096;
inline constexpr std::size_t kFirstLineBytes = 4096;

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

// The live output of a child: chunks of at most 4,096 bytes per stream (0 standard output,
// 1 standard error) in arrival order, the end of each stream, then the exit. Both streams of one
// run are fed from one task, interleaved; implementations must still be safe to call from any
// thread.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void feed(int stream, std::string_view chunk) = 0;
  virtual void end(int stream) = 0;
  virtual void exited(const ExitStatus&) {}
};

// What was kept of one stream: its last 65,536 bytes, and its first non-blank line, cleaned.
struct CapturedStream {
  std::string text;
  std::optional<std::string> first_line;
};

// The result of a run. A refused or stopped run is `cancelled`, with empty text.
struct Output {
  std::string text;  // standard output, a line feed, standard error
  std::optional<std::string> detail;
  bool success = false;
  bool cancelled = false;

  static Output cancelled_output() { return {{}, std::nullopt, false, true}; }
};

// Starts `command` in a process group of its own and waits for it, its output and its exit. The
// run is refused (cancelled, nothing started) when the generation has moved on, or, with
// `groups`, while they are paused or another child is registered; it is stopped (cancelled) by a
// pause or a new generation. Every path ends with SIGKILL to the child's group and to every
// descendant of the run that left the group (a child started from an empty environment carries no
// run marker: only its group is killed, so it must be one that cannot start others). A command
// with a pre-exec hook is forked instead of spawned; a hook that fails is "Could not start CLI". Abandoning the run (cancelling the awaiting
// coroutine) kills the same way. Errors: "Could not start CLI", "CLI has no process ID",
// "CLI output unavailable", "Could not wait for CLI".
boost::asio::awaitable<util::Result<Output>> run_registered(
    Command command, Generation generation, std::shared_ptr<ProcessGroups> groups,
    std::shared_ptr<StreamObserver> observer, bool require_output);

boost::asio::awaitable<util::Result<Output>> stream_registered(
    Command command, Generation generation, std::shared_ptr<ProcessGroups> groups,
    std::shared_ptr<StreamObserver> observer);
boost::asio::awaitable<util::Result<Output>> capture(Command command, Generation generation);
boost::asio::awaitable<util::Result<Output>> capture_registered(
    Command command, Generation generation, std::shared_ptr<ProcessGroups> groups);
// Output goes to the null device; nothing is read.
boost::asio::awaitable<util::Result<Output>> quiet_registered(
    Command command, Generation generation, std::shared_ptr<ProcessGroups> groups);

// Waits for a run at most `limit` on `clock`: its result, or nothing when the limit passed first
// (the run is then abandoned, which kills it).
boost::asio::awaitable<std::optional<util::Result<Output>>> within(
    boost::asio::awaitable<util::Result<Output>> run, util::async::Clock::duration limit,
    util::async::Clock& clock = util::async::Clock::steady());

}  // namespace agent::process
