/*
 * Decides whether an admitted job may still go on, and runs its waiting steps so that they are
 * dropped once it may not. Each step goes through `run_current`, which races it against
 * `until_not_current` and checks the job before and after. The job, its stop signal and the pool's
 * lifecycle are shared with other holders, so the answer can change at each suspension.
 */
#include "agent/rfq/context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/rfq/pool.hpp"
#include "agent/runner/command_line.hpp"

namespace agent::rfq {

std::optional<Error> Context::not_current() const {
  const auto past_deadline = [&] { return job_->clock.now() >= job_->deadline; };
  const bool current = !job_->cancelled.load() && !past_deadline() && !lifecycle_->paused.load() &&
                       lifecycle_->pausing.load() == 0 &&
                       lifecycle_->generation.load() == job_->generation;
  if (current) return std::nullopt;
  // The deadline wins over the other reasons: a job that was cancelled and is also past its
  // deadline reports `Expired`.
  return past_deadline() ? Error::Expired : Error::Cancelled;
}

bool Context::is_active() const { return !not_current() && job_->scope.is_active(); }

boost::asio::awaitable<void> Context::until_not_current() const {
  using namespace boost::asio::experimental::awaitable_operators;
  // Everything that ends a job's currency but its deadline also advances its stop signal.
  auto stop = job_->stop.subscribe();
  // Once `changed` gives false the signal is no longer waited on, and only the deadline can wake
  // the loop. A wake does not end the loop by itself; `not_current` decides.
  bool stop_open = true;
  while (!not_current()) {
    if (!stop_open) {
      co_await job_->clock.sleep_until(job_->deadline);
      continue;
    }
    const auto woke = co_await (stop.changed() || job_->clock.sleep_until(job_->deadline));
    if (woke.index() == 0) stop_open = std::get<0>(woke);
  }
}

namespace {

// Gives a step without a result a value to return. It is true whenever the step ends, so a failed
// result in `run_current` can only come from the run scope.
boost::asio::awaitable<util::Result<bool>> ran(boost::asio::awaitable<void> step) {
  co_await std::move(step);
  co_return true;
}

}  // namespace

boost::asio::awaitable<std::optional<Error>> Context::run_current(
    boost::asio::awaitable<void> step) const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (const auto gone = not_current()) co_return gone;
  const auto job = job_;  // kept for the step's whole life
  const auto raced = co_await (job->scope.while_active(ran(std::move(step))) || until_not_current());
  // The job is tested again even when the step won the race, so a step that ends just as the
  // deadline passes still counts as abandoned.
  if (const auto gone = not_current()) co_return gone;
  // The run scope ended, or the job stopped being current for a moment only a race can show.
  if (raced.index() == 1 || !std::get<0>(raced)) co_return Error::Cancelled;
  co_return std::nullopt;
}

std::expected<Permit, Error> Context::calculation_permit() const {
  bool free = false;
  // Test and set are one atomic step, so of two callers at once only one gets the permit. The flag
  // goes back to false when the `Permit` is destroyed.
  if (!job_->permit->compare_exchange_strong(free, true)) {
    return std::unexpected(Error::AlreadyActive);
  }
  return Permit(job_->permit);
}

boost::asio::awaitable<std::expected<process::Output, Error>> Context::stream_cli(
    process::Command command, std::shared_ptr<process::StreamObserver> observer) const {
  auto run = co_await while_current_for(process::stream_registered(
      std::move(command), job_->stop.subscribe(), job_->agent_processes, std::move(observer)));
  // The outer error says that the job stopped being current; the inner one, a failure of the
  // program, becomes `Process`.
  if (!run) co_return std::unexpected(run.error());
  if (!*run) co_return std::unexpected(Error::Process);
  co_return std::move(**run);
}

boost::asio::awaitable<std::expected<util::Result<std::filesystem::path>, Error>> Context::catalog(
    detection::DetectedCli cli, std::filesystem::path target_dir) const {
  co_return co_await while_current_for(runner::restricted_catalog_for_account(
      std::move(target_dir), job_->stop.subscribe(), std::nullopt, std::move(cli),
      job_->agent_processes));
}

Lease::~Lease() {
  // A lease that was moved from holds no context and must not cancel the job its successor now
  // owns.
  if (!context_) return;
  const auto& job = context_->job();
  // The job is cancelled first and without the pool, so its work is told to stop even when the
  // pool is already gone.
  job->cancel();
  if (const auto pool = context_->pool()) pool->remove(*job);
}

}  // namespace agent::rfq
