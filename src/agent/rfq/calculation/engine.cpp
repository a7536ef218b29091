/*
 * Runs one piece of Python code in a child process and turns its end into cleaned text or one
 * error. A run checks its arguments, writes the runner, the request and the sandbox rules into a
 * fresh folder, and starts a detached streamer that feeds the capture. A supervisor samples the
 * child and opens the gate file the runner waits for. The run races the deadline, the streamer and
 * the supervisor, then judges the outcome in a fixed order. `Streamed` and `Watched` carry results
 * back through shared pointers, so they can still be read after the race.
 */
#include "agent/rfq/calculation/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "agent/process/runner.hpp"
#include "agent/rfq/calculation/capture.hpp"
#include "agent/rfq/calculation/sample.hpp"
#include "agent/rfq/calculation/sandbox/inspect.hpp"
#include "agent/rfq/calculation/sandbox/limits.hpp"
#include "agent/rfq/calculation/sandbox/policy.hpp"
#include "agent/sanitize.hpp"
#include "util/random.hpp"
#include "util/text/utf8.hpp"

namespace agent::rfq::calculation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kMaxCodeBytes = 32'768;
constexpr std::size_t kMaxInputBytes = 65'536;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr auto kTick = 50ms;
constexpr auto kSelfCheckWall = 30s;
constexpr auto kStreamerGrace = 1s;
constexpr std::uint64_t kCpuGraceNanos = 250'000'000;
constexpr int kCpuLimitSignal = 24;  // SIGXCPU
constexpr std::string_view kGateText = "observed";

// The runner: trusted scaffolding that holds the generated code back until the supervisor has
// seen the child, then runs it with `inputs` and nothing else in its namespace.
constexpr std::string_view kRunner =
    "# Trusted scaffolding only: the operating-system fence and the supervisor, not this script, "
    "confine the code.\n"
    "import json, os, sys, time\n"
    "if len(sys.argv) != 4:\n"
    "    sys.exit(2)\n"
    "request_path, gate_path, began_path = sys.argv[1:4]\n"
    "with open(request_path, encoding='utf-8') as request_file:\n"
    "    request = json.load(request_file)\n"
    "# No generated code runs until the parent has observed this registered child's resident "
    "memory.\n"
    "while not os.path.exists(gate_path):\n"
    "    time.sleep(0.005)\n"
    "with open(began_path, 'w', encoding='ascii') as began_file:\n"
    "    began_file.write('synthetic-or-calculation-started')\n"
    "inputs = request['inputs']\n"
    "code = compile(request['code'], '<local calculation>', 'exec')\n"
    "exec(code, {'inputs': inputs, '__name__': '__main__'})\n";

// Removes a run folder whatever the code did to the modes of the folders inside it: each folder
// is made searchable and writable before it is emptied.
void remove_run_folder(const std::filesystem::path& folder) {
  // Errors go into a code instead of being thrown, because this runs from `RunFolder`'s
  // destructor. An error ends the walk, and the final `remove_all` is still tried.
  std::error_code ignored;
  ::chmod(folder.c_str(), S_IRWXU);
  std::filesystem::directory_iterator it(folder, ignored), end;
  for (; !ignored && it != end; it.increment(ignored)) {
    // `is_directory` follows links, so links are excluded by the second test. Otherwise the mode
    // change and the walk would reach folders outside the run.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) remove_run_folder(it->path());
  }
  std::filesystem::remove_all(folder, ignored);
}

// The run folder and its removal, whatever way the run ends.
class RunFolder {
 public:
  static std::optional<RunFolder> create(const std::optional<std::filesystem::path>& base) {
    std::error_code error;
    const auto parent = base ? *base : std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
    const std::string stem = base ? "calculation-" : "veltrano-calculation-check-";
    // `mkdir` both tests and claims the name in one step. A name already taken leads to a new
    // suffix, up to 16 times; another error ends the search at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto suffix = util::random::alphanumeric(6);
      if (!suffix) return std::nullopt;
      const auto path = parent / (stem + *suffix);
      if (::mkdir(path.c_str(), 0777) == 0) return RunFolder(path);
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  // The moved-from object is left with an empty path, which its destructor skips, so the folder is
  // removed once, by the last holder.
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder() {
    if (!path_.empty()) remove_run_folder(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  void resolve(std::filesystem::path canonical) { path_ = std::move(canonical); }

 private:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer and records a failure in the stream state, so the result must be
  // taken after it. A failed open also ends as false.
  out.close();
  return static_cast<bool>(out);
}

// The streamer's result, and a signal when it is there. The result is read only after `done`
// was seen true (the channel's lock orders the two, whichever threads run them).
struct Streamed {
  std::optional<util::Result<process::Output>> result;
  util::async::Watch<bool> done{false};

  bool finished() const { return *done.borrow(); }
};

asio::awaitable<void> stream_child(std::shared_ptr<Streamed> streamed, process::Command command,
                                   process::Generation generation,
                                   std::shared_ptr<process::ProcessGroups> registry,
                                   std::shared_ptr<Capture> capture) {
  // An exception becomes a failed result, so `done` is still sent and whoever sees it true finds
  // `result` filled.
  try {
    streamed->result = co_await process::stream_registered(std::move(command), std::move(generation),
                                                           std::move(registry), std::move(capture));
  } catch (...) {
    streamed->result = util::fail("CLI output unavailable");
  }
  streamed->done.send(true);
}

asio::awaitable<void> until_streamed(util::async::Watch<bool>::Receiver done) {
  for (;;) {
    // The value is tested before waiting, so a signal sent before this coroutine starts is not
    // missed.
    if (*done.borrow()) break;
    const bool more = co_await done.changed();
    if (!more) break;
  }
}

// What the supervisor keeps of one run.
struct Watched {
  std::atomic<std::uint64_t> peak_resident{0};
  std::atomic<std::uint64_t> peak_cpu_nanos{0};
};

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  // A failed exchange reloads `seen`, and the loop ends once the stored peak is at least `value`.
  // With a peak of 5, raising to 8 stores 8, and a later 6 changes nothing.
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

struct SupervisorPlan {
  std::shared_ptr<process::ProcessGroups> registry;
  std::filesystem::path executable;
  std::filesystem::path gate;
  Sampler sampler;
  bool cpu_accounting = false;
  std::uint64_t memory_bytes = 0;
  std::uint64_t cpu_nanos = 0;
};

// Samples the child every 50 ms; opens the gate after the first good sample; reports the first
// limit crossed. Never returns while all is well; returns nothing once the child has ended.
asio::awaitable<std::optional<Error>> supervise(SupervisorPlan plan, std::shared_ptr<Watched> watched) {
  auto& clock = util::async::Clock::steady();
  bool gate_open = false;
  // Ticks follow a fixed schedule (0, 50, 100 ms from the start) rather than 50 ms after the last
  // work, so sampling time does not add drift. The first sample is tried at once.
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    next += kTick;
    const auto pid = plan.registry->current_pid();
    // The registry may have no child yet, so the loop keeps polling; the deadline and the streamer
    // bound the wait.
    if (!pid) continue;
    const auto id = static_cast<std::uint32_t>(*pid);
    if (!gate_open) {
      const auto image = sandbox::executable(id);
      if (!image) co_return Error::MemoryUnobserved;
      // Until the process shows the expected Python executable, a reading would describe some
      // other image. The tick is skipped and the gate stays shut.
      if (*image != plan.executable) continue;
    }
    bool sampled = false;
    std::uint64_t resident = 0;
    // In this mode memory and CPU come from the same task reading, and a caller's sampler is not
    // consulted. If the reading or the tick conversion fails, the tick counts as not sampled.
    if (plan.cpu_accounting) {
      if (const auto task = sandbox::task_info(id)) {
        if (const auto nanos = sandbox::cpu_nanos::to_nanos(task->cpu_ticks)) {
          sampled = true;
          resident = task->resident_bytes;
          raise_to(watched->peak_cpu_nanos, *nanos);
        }
      }
    } else {
      std::tie(sampled, resident) = plan.sampler ? plan.sampler(id) : sandbox::rss(id);
    }
    const auto sample = memory_sample(id, gate_open, sampled, resident);
    if (sample.kind == Sample::Kind::Exited) {
      // Waiting here practically forever leaves the race to the streamer, whose result tells how
      // the child ended. Returning at once could let the supervisor win and report `Unavailable`
      // for a normal exit.
      co_await clock.sleep_until(Deadline::max());
      co_return std::nullopt;
    }
    if (sample.kind == Sample::Kind::Failed) co_return sample.error;
    raise_to(watched->peak_resident, sample.resident);
    // Use equal to the budget is still allowed. The peak is raised first, so it includes the
    // sample that crossed the limit.
    if (sample.resident > plan.memory_bytes) co_return Error::MemoryLimit;
    // The child's own CPU limit should end it first, and the grace leaves time for that. With a
    // budget of 1 s, the probe fails only when more than 1.25 s has been seen.
    if (plan.cpu_accounting && watched->peak_cpu_nanos.load() > plan.cpu_nanos + kCpuGraceNanos)
      co_return Error::SelfCheckFailed;
    if (!gate_open) {
      // The gate opens only after a sample has passed the limits above, so code that has not
      // started cannot escape the first reading.
      write_file(plan.gate, kGateText);
      std::error_code error;
      // `symlink_status` does not follow links, so only a real file at the gate path counts as
      // opened. This test also catches a failed write.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(plan.gate, error)))
        co_return Error::Unavailable;
      gate_open = true;
    }
  }
}

// What the code printed: UTF-8 with replacements, line by line cleaned, joined by line feeds.
std::string printed_text(std::string_view bytes) {
  // Repair runs on the whole output, not on single chunks, so a character split between two chunks
  // is already whole again.
  const std::string text = util::text::well_formed(bytes);
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    // A final line feed adds no empty line: "a\r\nb\n" gives the lines "a" and "b" and returns
    // "a\nb". A carriage return is dropped only when a line feed follows it.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A line with nothing printable stays empty: cleaning puts a diagnostic in its place.
    auto cleaned = sanitize::clean_line(line, sanitize::kConsoleLimit);
    // The second test keeps a line whose own text happens to equal that diagnostic.
    if (cleaned == sanitize::kNothingLeft && line != sanitize::kNothingLeft) cleaned.clear();
    lines.push_back(std::move(cleaned));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// How the child's end reads: nothing when the run succeeded. In the self-check's CPU probe only an
// end by the CPU-time signal, or a kill after the whole CPU budget was used, is a success.
std::optional<Error> judge_end(const util::Result<process::Output>& result, const Capture& capture,
                               std::uint64_t peak_cpu_nanos, const Budget& budget,
                               bool self_check) {
  // A streaming failure and a cancellation come before the exit is judged, for normal runs and for
  // the probe alike.
  if (!result) return Error::Unavailable;
  if (result->cancelled) return Error::Cancelled;
  if (!self_check) return result->success ? std::nullopt : std::optional(Error::Incomplete);
  const auto captured = capture.captured();
  // Without a recorded exit there is no signal to judge, and the probe ends as failed.
  const auto signal = captured.exited ? captured.status.signal : std::nullopt;
  if (signal == kCpuLimitSignal) return std::nullopt;
  // SIGKILL alone proves nothing, since the supervisor's side can also kill the child. With a
  // budget of 1 s, the seen peak must be at least 1,000,000,000 ns.
  if (signal == SIGKILL && peak_cpu_nanos >= budget.cpu_seconds * 1'000'000'000ULL)
    return std::nullopt;
  return Error::SelfCheckFailed;
}

}  // namespace

Engine::Engine(Runtime runtime, sandbox::Sockets sockets)
    : runtime_(std::move(runtime)), sockets_(sockets) {}

bool Engine::is_valid() const { return runtime_.unchanged(); }

boost::asio::awaitable<std::expected<Output, Error>> Engine::execute(
    Deadline deadline, nlohmann::json inputs, std::string code, Budget budget,
    std::shared_ptr<process::ProcessGroups> registry, std::optional<std::filesystem::path> base,
    Sampler sampler) const {
  return execute_monitored(deadline, std::move(inputs), std::move(code), budget,
                           std::move(registry), std::move(base), std::move(sampler), false);
}

boost::asio::awaitable<std::expected<Output, Error>> Engine::execute_monitored(
    Deadline deadline, nlohmann::json inputs, std::string code, Budget budget,
    std::shared_ptr<process::ProcessGroups> registry, std::optional<std::filesystem::path> base,
    Sampler sampler, bool self_check) const {
  using namespace asio::experimental::awaitable_operators;
  // Everything of the engine is read before the first wait.
  const Runtime runtime = runtime_;
  const sandbox::Sockets sockets = sockets_;
  auto& clock = util::async::Clock::steady();

  // The argument checks come before the folder is made, so a refused call leaves nothing on disk.
  if (!budget.valid()) co_return std::unexpected(Error::InvalidBudget);
  if (!runtime.unchanged()) co_return std::unexpected(Error::Unavailable);
  if (code.empty() || code.size() > kMaxCodeBytes) co_return std::unexpected(Error::InvalidBudget);
  std::string request_text;
  // The limit applies to the serialized inputs alone, without the code, and exactly 65,536 bytes
  // still pass. `dump` throws on strings that are not valid UTF-8, in the inputs or in the code,
  // and this ends as `InvalidBudget`.
  try {
    if (inputs.dump().size() > kMaxInputBytes) co_return std::unexpected(Error::InvalidBudget);
    nlohmann::ordered_json request;
    request["code"] = code;
    request["inputs"] = std::move(inputs);
    request_text = request.dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(Error::InvalidBudget);
  }
  if (!registry) co_return std::unexpected(Error::Unavailable);

  // This local is declared before `cancellation`. Destruction goes in reverse, so the streamer is
  // told to stop before the folder is removed.
  auto folder = RunFolder::create(base);
  if (!folder) co_return std::unexpected(Error::Unavailable);
  std::error_code error;
  // Later paths, in the rules, the arguments and the environment, are built from the resolved
  // folder, so they agree even when the parent is reached through a link.
  folder->resolve(std::filesystem::canonical(folder->path(), error));
  if (error) co_return std::unexpected(Error::Unavailable);
  // The child works in `work`, while the files written for it, including the gate, sit in
  // `control`.
  const auto work = folder->path() / "work";
  const auto control = folder->path() / "control";
  if (::mkdir(work.c_str(), 0777) != 0 || ::mkdir(control.c_str(), 0777) != 0)
    co_return std::unexpected(Error::Unavailable);
  const sandbox::RunPaths paths{work, control / "runner.py", control / "request.json",
                                control / "observed"};
  if (!write_file(paths.runner, kRunner) || !write_file(paths.request, request_text))
    co_return std::unexpected(Error::Unavailable);
  const auto rules = sandbox::policy(runtime, paths);
  if (!rules || !write_file(control / "sandbox.sb", *rules))
    co_return std::unexpected(Error::Unavailable);

  process::Command command;
  command.program = runtime.executable.string();
  // The parent's variables are not passed on. `HOME` and `TMPDIR` point into the run folder, so
  // what Python puts there goes away with it.
  command.clear_env = true;
  command.set_env("HOME", work.string());
  command.set_env("TMPDIR", work.string());
  command.set_env("LC_CTYPE", "C.UTF-8");
  // These isolate Python from user paths and `PYTHON*` variables, skip `site`, write no bytecode
  // files and leave output unbuffered, so text printed before a kill is not stuck in the child.
  for (const char* flag : {"-I", "-S", "-B", "-u"}) command.arg(flag);
  // The order must match the runner's `sys.argv`: script, request, gate, began. It exits with 2
  // unless there are exactly four.
  command.arg(paths.runner.string()).arg(paths.request.string()).arg(paths.gate.string());
  command.arg((work / "began").string());
  command.current_dir = work;
  if (!sandbox::resource_limits(command, budget, runtime, paths, sockets))
    co_return std::unexpected(Error::Unavailable);

  auto capture = std::make_shared<Capture>(registry, budget.output_bytes);
  util::async::Watch<std::uint64_t> cancellation(0);
  const Deadline own = clock.now() + (self_check ? std::chrono::nanoseconds(kSelfCheckWall)
                                                 : budget.wall_time);
  // The earlier limit wins: with 5 s of wall time and a caller's deadline 3 s away, the run gets 3
  // s.
  const Deadline run_deadline = std::min(own, deadline);

  // A deadline already passed starts nothing.
  if (clock.now() >= run_deadline)
    co_return std::unexpected(self_check ? Error::Inconclusive : Error::TimeLimit);

  // Shared with the detached streamer, which may still write its result after this coroutine has
  // returned.
  auto streamed = std::make_shared<Streamed>();
  auto done = streamed->done.subscribe();
  // The streamer stops the child when `cancellation` goes, however this run is left.
  asio::co_spawn(co_await asio::this_coro::executor,
                 stream_child(streamed, std::move(command), cancellation.subscribe(), registry,
                              capture),
                 asio::detached);

  auto watched = std::make_shared<Watched>();
  SupervisorPlan plan{registry,
                      runtime.executable,
                      paths.gate,
                      std::move(sampler),
                      self_check,
                      budget.memory_mb * kMiB,
                      budget.cpu_seconds * 1'000'000'000ULL};

  std::optional<Error> failure;
  {
    // The first branch to finish cancels the others; index 0 is the deadline, 1 the streamer, 2
    // the supervisor.
    const auto first = co_await (clock.sleep_until(run_deadline) || until_streamed(done) ||
                                 supervise(std::move(plan), watched));
    // At every wake-up: the deadline first, then the streamer's end, then the supervisor.
    if (clock.now() >= run_deadline) {
      failure = self_check ? Error::Inconclusive : Error::TimeLimit;
    } else if (first.index() == 1 || streamed->finished()) {
      // If the supervisor wins but the streamer has finished too, the child's real end is reported
      // rather than the supervisor's finding.
      failure = judge_end(*streamed->result, *capture, watched->peak_cpu_nanos.load(), budget,
                          self_check);
    } else if (first.index() == 2) {
      failure = std::get<2>(first).value_or(Error::Unavailable);
    }
  }

  if (failure) {
    // Pausing ends the child, and the short wait lets the streamer take in the last output before
    // the total is read. It is bounded, so a stuck streamer delays the error by about 1 s at most.
    registry->pause();
    if (!streamed->finished())
      co_await (until_streamed(done) || clock.sleep_for(kStreamerGrace));
  }

  // This comes before `failure`, because crossing the limit gets the child killed, which alone
  // would read as `Incomplete`. It also rejects a run that exited well after printing too much.
  if (capture->total() > budget.output_bytes) co_return std::unexpected(Error::OutputLimit);
  if (failure) co_return std::unexpected(*failure);
  Output output;
  output.text = printed_text(capture->captured().stdout_bytes);
  const std::uint64_t peak = watched->peak_resident.load();
  // Rounds up without the overflow that adding first could cause: exactly 10 MiB gives 10, and one
  // byte more gives 11.
  output.peak_memory_mb = peak / kMiB + (peak % kMiB != 0 ? 1 : 0);
  co_return output;
}

}  // namespace agent::rfq::calculation
