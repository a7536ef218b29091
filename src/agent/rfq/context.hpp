#pragma once

// What an admitted RFQ job gives the AI pricing run, the tool server and the calculation engine:
// the job context (the job, a non-owning reference to its pool and a share of the pool's
// lifecycle), the job's one calculation permit, and the lease that is the job's pool slot.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "agent/detection/detected_cli.hpp"
#include "agent/process/command.hpp"
#include "agent/process/runner.hpp"
#include "agent/rfq/error.hpp"
#include "agent/rfq/job.hpp"
#include "util/result.hpp"

namespace agent::rfq {

class Pool;

// The job's calculation permit while held: one calculation at a time.
class Permit {
 public:
  explicit Permit(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
  Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (held_) held_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

class Context {
 public:
  Context(std::shared_ptr<Job> job, std::weak_ptr<Pool> pool, std::shared_ptr<Lifecycle> lifecycle)
      : job_(std::move(job)), pool_(std::move(pool)), lifecycle_(std::move(lifecycle)) {}

  // The job is not cancelled, its deadline has not passed, the pool is not paused nor pausing and
  // has not paused since admission, and the job's run scope is active (checked in that order).
  bool is_active() const;

  // Runs one waiting step of the job under its run scope. When the job stops being current
  // before the step ends, the step is abandoned and the result is Expired when the deadline has
  // passed, else Cancelled; otherwise the step's own result.
  template <typename T>
  boost::asio::awaitable<std::expected<T, Error>> while_current_for(
      boost::asio::awaitable<T> step) const;

  // Takes the permit without waiting, or AlreadyActive.
  std::expected<Permit, Error> calculation_permit() const;

  // Runs the agent program's command for the job, registered in its agent registry and stopped
  // by its stop signal, as a step of the job; Process when it cannot be started or read.
  boost::asio::awaitable<std::expected<process::Output, Error>> stream_cli(
      process::Command command, std::shared_ptr<process::StreamObserver> observer) const;
  // Writes the program's restricted model catalog into `target_dir` as a step of the job: its
  // path, or the catalog's own failure text.
  boost::asio::awaitable<std::expected<util::Result<std::filesystem::path>, Error>> catalog(
      detection::DetectedCli cli, std::filesystem::path target_dir) const;

  const std::shared_ptr<Job>& job() const { return job_; }
  std::shared_ptr<Pool> pool() const { return pool_.lock(); }
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }
  const std::string& rfq_id() const { return job_->rfq_id; }
  std::uint64_t revision() const { return job_->revision; }
  util::async::Clock::time_point deadline() const { return job_->deadline; }
  const std::filesystem::path& directory() const { return job_->directory; }
  const std::shared_ptr<process::ProcessGroups>& agent_processes() const {
    return job_->agent_processes;
  }
  const std::shared_ptr<process::ProcessGroups>& calculation_processes() const {
    return job_->calculation_processes;
  }
  util::async::Watch<std::uint64_t>::Receiver stop() const { return job_->stop.subscribe(); }

 private:
  // Expired or Cancelled once the job is no longer current (the first five tests of
  // `is_active`); nothing while it is.
  std::optional<Error> not_current() const;
  // Completes once the job is no longer current.
  boost::asio::awaitable<void> until_not_current() const;
  // Runs a step (which stores its own result) while the job is current: nothing when it ran to
  // its end, else why it was abandoned or never started.
  boost::asio::awaitable<std::optional<Error>> run_current(boost::asio::awaitable<void> step) const;

  // The result goes to shared storage: an abandoned step may still be unwinding after its caller
  // has moved on.
  template <typename T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> step,
                                            std::shared_ptr<std::optional<T>> out) {
    auto value = co_await std::move(step);
    out->emplace(std::move(value));
  }

  std::shared_ptr<Job> job_;
  std::weak_ptr<Pool> pool_;
  std::shared_ptr<Lifecycle> lifecycle_;
};

// The job's pool slot, one per admitted job. Destroying it cancels the job and, while the pool
// exists, removes the job from it.
class Lease {
 public:
  explicit Lease(Context context) : context_(std::move(context)) {}
  Lease(Lease&& other) noexcept : context_(std::exchange(other.context_, std::nullopt)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  const Context& context() const { return *context_; }

 private:
  std::optional<Context> context_;
};

template <typename T>
boost::asio::awaitable<std::expected<T, Error>> Context::while_current_for(
    boost::asio::awaitable<T> step) const {
  auto out = std::make_shared<std::optional<T>>();
  if (const auto gone = co_await run_current(store(std::move(step), out))) {
    co_return std::unexpected(*gone);
  }
  co_return std::move(**out);
}

}  // namespace agent::rfq
