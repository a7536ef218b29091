/*
 * Turns a server-side quote window into a monotonic deadline and carries out a job's cancellation
 * and teardown. The destructor goes through the same `cancel` as other callers, so the steps must
 * bear repeating. Cancellation and the deadline timer have separate locks, so setting the timer
 * does not wait for a cancel in progress.
 */
#include "agent/rfq/job.hpp"

#include "util/text/utf8.hpp"

namespace agent::rfq {

std::expected<JobSpec, Error> JobSpec::from_server_window(std::string rfq_id,
                                                          std::uint64_t revision,
                                                          std::int64_t server_now,
                                                          std::int64_t window_ends_at,
                                                          util::async::Clock& clock) {
  const auto characters = util::text::code_point_count(rfq_id);
  if (!characters || *characters < 1 || *characters > 128) return std::unexpected(Error::InvalidSpec);
  if (revision == 0 || server_now <= 0) return std::unexpected(Error::InvalidSpec);
  std::int64_t remaining = 0;
  // `server_now` is positive here, so overflow can only mean an end far in the past, hence
  // Expired. With now 1,000 and end 61,000, 60,000 ms remain.
  if (__builtin_sub_overflow(window_ends_at, server_now, &remaining) || remaining <= 0) {
    return std::unexpected(Error::Expired);
  }
  if (remaining > kMaxWindowMs) return std::unexpected(Error::InvalidSpec);
  return JobSpec{std::move(rfq_id), clock.now() + std::chrono::milliseconds(remaining), revision};
}

Job::Job(JobSpec spec, std::filesystem::path directory, std::uint64_t sequence,
         std::uint64_t generation, util::async::Clock& clock)
    : rfq_id(std::move(spec.rfq_id)),
      deadline(spec.deadline),
      revision(spec.revision),
      directory(std::move(directory)),
      sequence(sequence),
      generation(generation),
      clock(clock) {}

Job::~Job() {
  // Comes before the directory is deleted, so the process trees are told to stop before their
  // files go.
  cancel();
  {
    std::lock_guard lock(timer_mutex_);
    deadline_timer_.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void Job::cancel() {
  cancelled.store(true);
  // Makes the read and the send one step: two unlocked cancels could both read 3 and both send 4,
  // losing an increment.
  std::lock_guard lock(cancel_mutex_);
  scope.revoke();
  stop.send(*stop.borrow() + 1);
  agent_processes->pause();
  calculation_processes->pause();
}

void Job::set_deadline_timer(util::async::Watch<bool> timer) {
  std::lock_guard lock(timer_mutex_);
  deadline_timer_.emplace(std::move(timer));
}

}  // namespace agent::rfq
