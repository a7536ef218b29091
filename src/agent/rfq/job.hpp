#pragma once

// One admitted RFQ pricing job of the pool and what it is admitted with: its private working
// directory, run scope, process registries for its agent program and its calculations, stop
// signal, one calculation permit and a deadline at the end of the RFQ's quote window. The pool's
// map, the job's lease, its contexts and the tool server share it; its deadline task holds it only
// weakly. Destroying it cancels it, stops its deadline task and deletes its directory.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/process/groups.hpp"
#include "agent/rfq/error.hpp"
#include "agent/run_scope.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace agent::rfq {

// The pool's pause state and memory budget, read without its lock; every job context holds a share.
struct Lifecycle {
  std::atomic<std::uint64_t> generation{0};  // raised by every pause
  std::atomic<std::uint64_t> pausing{0};     // pauses in progress
  std::atomic<std::uint64_t> memory_mb{512};  // the calculations' memory budget, 32 to 2048
  std::atomic<bool> paused{true};            // while true nothing is admitted
};

// What admission needs of a job.
struct JobSpec {
  static constexpr std::int64_t kMaxWindowMs = 600000;

  std::string rfq_id;
  util::async::Clock::time_point deadline;  // end of the quote window, on the monotonic clock
  std::uint64_t revision = 0;

  // The deadline is now on `clock` plus the server's distance to the window's end (never the
  // local wall clock). InvalidSpec for an RFQ id of other than 1 to 128 characters, a revision of
  // 0 or a server time at or below 0, and for a window more than 600,000 ms away; Expired for a
  // window that has ended (or whose distance overflows).
  static std::expected<JobSpec, Error> from_server_window(
      std::string rfq_id, std::uint64_t revision, std::int64_t server_now,
      std::int64_t window_ends_at, util::async::Clock& clock = util::async::Clock::steady());
};

class Job {
 public:
  Job(JobSpec spec, std::filesystem::path directory, std::uint64_t sequence,
      std::uint64_t generation, util::async::Clock& clock);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // Marks the job cancelled, then under its cancel lock: revokes its run scope, advances its stop
  // signal and kills its agent program's and its calculations' process trees. Repeating it
  // repeats the same steps on stopped state.
  void cancel();

  // Holds the deadline task until the job goes: destroying it ends the task.
  void set_deadline_timer(util::async::Watch<bool> timer);

  const std::string rfq_id;
  const util::async::Clock::time_point deadline;
  const std::uint64_t revision;
  const std::filesystem::path directory;  // "veltrano-rfq-XXXXXX", mode 0700
  const run_scope::RunScope scope{0};
  const std::shared_ptr<process::ProcessGroups> agent_processes =
      std::make_shared<process::ProcessGroups>();
  const std::shared_ptr<process::ProcessGroups> calculation_processes =
      std::make_shared<process::ProcessGroups>();
  util::async::Watch<std::uint64_t> stop{0};  // every cancellation adds 1
  const std::shared_ptr<std::atomic<bool>> permit = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t sequence;    // the admission number
  const std::uint64_t generation;  // the pool's resume generation at admission
  util::async::Clock& clock;
  std::atomic<bool> cancelled{false};

 private:
  std::mutex cancel_mutex_;
  std::mutex timer_mutex_;
  std::optional<util::async::Watch<bool>> deadline_timer_;  // under `timer_mutex_`
};

}  // namespace agent::rfq
