/*
 * Admits a limited number of concurrent jobs, one per RFQ, and takes them out again on
 * cancellation, deadline or a general pause. A start needs a valid calculation engine, which is
 * prepared asynchronously and stored under the mutex that also guards the job map. Pausing works
 * through atomics in a lifecycle object shared with the leases, so a stop shows before the mutex
 * is taken; a generation number tells whether a pause came in between. Cancelling and releasing
 * jobs is kept outside the lock, and sequence numbers keep a late removal from hitting a newer job
 * with the same id.
 */
#include "agent/rfq/pool.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <limits>
#include <utility>

#include "util/json/json.hpp"

namespace agent::rfq {

namespace {

constexpr std::chrono::seconds kPreparationLimit{60};

// A new private working directory in the system's temporary folder, or nothing.
std::optional<std::filesystem::path> make_job_directory() {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
  // which then holds the real path.
  std::string pattern = (base / "veltrano-rfq-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  // Sets the mode exactly, whatever the process umask left; if that fails the new directory is
  // removed again.
  if (::chmod(pattern.c_str(), 0700) != 0) {
    std::filesystem::remove_all(pattern, error);
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

// Sleeps until the job's deadline, then cancels the job and takes it out of the pool, if both
// still exist; ends early when the job goes first (its timer channel closes).
boost::asio::awaitable<void> watch_deadline(std::weak_ptr<Job> weak_job, std::weak_ptr<Pool> weak_pool,
                                            util::async::Watch<bool>::Receiver gone,
                                            util::async::Clock* clock,
                                            util::async::Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    // The operator waits for one side and cancels the other. Index 0 is the elapsed sleep, index 1
    // the change or closing of the job's channel.
    const auto woke = co_await (clock->sleep_until(deadline) || gone.changed());
    if (woke.index() == 1) co_return;
  } catch (const boost::system::system_error&) {
    co_return;  // the clock went away
  }
  // Only weak pointers are held during the sleep, so a waiting timer keeps neither the job nor the
  // pool alive.
  const auto job = weak_job.lock();
  if (!job) co_return;
  job->cancel();
  if (const auto pool = weak_pool.lock()) pool->remove(*job);
}

// Runs `done` when the background preparation ends, by any way out.
struct PreparationEnding {
  std::function<void()> done;
  ~PreparationEnding() {
    if (done) done();
  }
};

// Both parameters are taken by value and live in the coroutine frame; the shared pointer keeps the
// pool alive until the preparation ends.
boost::asio::awaitable<void> prepare_in_background(std::shared_ptr<Pool> pool, std::function<void()> done) {
  const PreparationEnding ending{std::move(done)};
  co_await pool->prepare_calculation();
}

}  // namespace

const util::json::Record<Snapshot>& json_record(util::json::Tag<Snapshot>) {
  static const auto record = util::json::Record<Snapshot>("Snapshot")
                                 .required("configuredCapacity", &Snapshot::configured_capacity)
                                 .required("effectiveCapacity", &Snapshot::effective_capacity)
                                 .required("active", &Snapshot::active)
                                 .required("paused", &Snapshot::paused)
                                 .required("profiles", &Snapshot::profiles)
                                 .required("calculation", &Snapshot::calculation);
  return record;
}

Pool::Pool(util::async::Clock& clock, Readiness readiness)
    : clock_(clock), readiness_(std::move(readiness)) {}

// The pool has to be owned by a shared pointer, because starting jobs and background checks rely
// on weak_from_this and shared_from_this.
std::shared_ptr<Pool> Pool::create(util::async::Clock& clock, std::optional<Readiness> readiness) {
  if (!readiness) {
    readiness = Readiness{calculation::certification(), &calculation::discover_and_check};
  }
  return std::shared_ptr<Pool>(new Pool(clock, std::move(*readiness)));
}

// Cancels the remaining jobs and marks the shared lifecycle as paused, which contexts that outlive
// the pool still hold.
Pool::~Pool() { pause(); }

// The caller must hold mutex_. A stored engine is asked again each time, since having one does not
// mean it is still valid.
bool Pool::ready(const State& state) const { return state.engine && state.engine->is_valid(); }

std::shared_ptr<const calculation::Engine> Pool::calculation_engine() const {
  std::lock_guard lock(mutex_);
  return ready(state_) ? state_.engine : nullptr;
}

std::expected<Lease, Error> Pool::try_start(const boost::asio::any_io_executor& executor,
                                            detection::CliKind kind, JobSpec spec) {
  // Must come before the lock below, because calculation_engine takes mutex_ itself.
  if (!calculation_engine()) return std::unexpected(Error::unavailable(kind));
  if (!executor) return std::unexpected(Error::Internal);

  std::lock_guard lock(mutex_);
  auto& life = *lifecycle_;
  // Besides the flag, a pause that has begun but not finished, or a generation not yet settled,
  // also blocks a start.
  if (life.paused.load() || life.pausing.load() != 0 ||
      life.generation.load() != state_.resume_generation) {
    return std::unexpected(Error::Stopped);
  }
  if (clock_.now() >= spec.deadline) return std::unexpected(Error::Expired);
  if (state_.jobs.contains(spec.rfq_id)) return std::unexpected(Error::AlreadyActive);
  if (state_.jobs.size() >= state_.capacity) return std::unexpected(Error::Capacity);

  // Created only after the refusals above, so that a refused start leaves nothing on disk.
  auto directory = make_job_directory();
  if (!directory) return std::unexpected(Error::Internal);
  // The largest number is never handed out, so the counter cannot wrap and repeat a sequence; the
  // fresh directory is removed because no job owns it yet.
  if (state_.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    std::error_code ignored;
    std::filesystem::remove_all(*directory, ignored);
    return std::unexpected(Error::Internal);
  }
  const std::uint64_t sequence = state_.next_sequence++;

  const auto deadline = spec.deadline;
  auto job = std::make_shared<Job>(std::move(spec), std::move(*directory), sequence,
                                   state_.resume_generation, clock_);
  util::async::Watch<bool> timer(false);
  // The receiver is subscribed before the channel moves into the job, whose end then closes it and
  // wakes the watcher.
  boost::asio::co_spawn(executor,
                        watch_deadline(job, weak_from_this(), timer.subscribe(), &clock_, deadline),
                        boost::asio::detached);
  job->set_deadline_timer(std::move(timer));
  // Stored while the local pointer is still valid; the next line moves it into the lease.
  state_.jobs.emplace(job->rfq_id, job);
  return Lease(Context(std::move(job), weak_from_this(), lifecycle_));
}

void Pool::pause() {
  auto& life = *lifecycle_;
  // Raised before anything else, so that a resume running at the same time sees a pause in
  // progress even before mutex_ is free.
  life.pausing.fetch_add(1);
  life.generation.fetch_add(1);
  life.paused.store(true);
  std::map<std::string, std::shared_ptr<Job>> taken;
  {
    std::lock_guard lock(mutex_);
    // Under the lock no resume or start is midway, so the flag holds from here while the jobs are
    // taken.
    life.paused.store(true);
    taken.swap(state_.jobs);
  }
  for (const auto& [rfq_id, job] : taken) job->cancel();
  {
    std::lock_guard lock(mutex_);
    // Only the last of several overlapping pauses settles the generation. If two raise it from 4
    // to 6, the first to finish gets 2 from fetch_sub and leaves it; the second gets 1 and stores
    // 6.
    if (life.pausing.fetch_sub(1) == 1) state_.resume_generation = life.generation.load();
  }
}

std::expected<void, Error> Pool::resume_after_reconciliation(bool reconciled) {
  if (!reconciled) return std::unexpected(Error::Stopped);
  std::lock_guard lock(mutex_);
  auto& life = *lifecycle_;
  const auto settled = [&] {
    return life.generation.load() == state_.resume_generation && life.pausing.load() == 0;
  };
  if (settled()) {
    life.paused.store(false);
    // pause changes its atomics without the mutex, so one may have begun after the first test.
    // Looking again after clearing the flag catches it, and the flag is put back.
    if (settled()) return {};
    life.paused.store(true);
  }
  return std::unexpected(Error::Stopped);
}

void Pool::cancel_rfq(const std::string& rfq_id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    const auto found = state_.jobs.find(rfq_id);
    if (found == state_.jobs.end()) return;
    job = found->second;
  }
  // Called without the lock, on a shared pointer that keeps the job alive even if another thread
  // removes it meanwhile; remove takes the lock itself.
  job->cancel();
  remove(*job);
}

void Pool::remove(const Job& job) {
  // Locals are destroyed in reverse order, so this pointer has to be declared before the guard.
  std::shared_ptr<Job> removed;  // dropped after the lock
  std::lock_guard lock(mutex_);
  const auto found = state_.jobs.find(job.rfq_id);
  // The id may already belong to a newer job: a late removal of sequence 7 must not take out
  // sequence 9. A job already gone is ignored.
  if (found == state_.jobs.end() || found->second->sequence != job.sequence) return;
  removed = std::move(found->second);
  state_.jobs.erase(found);
}

std::expected<void, Error> Pool::set_capacity(std::uint64_t capacity) {
  if (capacity < kMinCapacity || capacity > kMaxCapacity) {
    return std::unexpected(Error::InvalidCapacity);
  }
  std::lock_guard lock(mutex_);
  // Lowering the limit cancels nothing. With three jobs running and a new limit of 2, starts are
  // refused until only one is left.
  state_.capacity = capacity;
  return {};
}

Snapshot Pool::snapshot() const {
  std::lock_guard lock(mutex_);
  const bool engine_ready = ready(state_);
  Snapshot out;
  out.configured_capacity = state_.capacity;
  // Without a valid engine no job can start, so the usable capacity is zero whatever was
  // configured.
  out.effective_capacity = engine_ready ? state_.capacity : 0;
  out.active = state_.jobs.size();
  out.paused = lifecycle_->paused.load();
  for (const auto kind : {detection::CliKind::claude, detection::CliKind::codex}) {
    profile::Availability availability{kind, engine_ready, std::nullopt};
    if (!engine_ready) availability.reason = std::string(kCalculationNotReady);
    out.profiles.push_back(std::move(availability));
  }
  out.calculation = calculation::SettingsSnapshot::of(lifecycle_->memory_mb.load());
  return out;
}

std::string Pool::calculation_check_status() const {
  std::lock_guard lock(mutex_);
  // An engine that was stored but is no longer valid reads as not checked, not as a failure.
  if (state_.engine) return std::string(ready(state_) ? calculation::readiness::kReady
                                                      : calculation::readiness::kNotChecked);
  if (!state_.check_requested) return std::string(calculation::readiness::kNotChecked);
  // The pool has not stored an engine yet: a certified one is not ready here.
  const auto status = readiness_.certification->status();
  // A check was requested but certification has not begun it yet, so it is reported as under way.
  if (status == calculation::readiness::kNotChecked) {
    return std::string(calculation::readiness::kChecking);
  }
  if (status == calculation::readiness::kReady) {
    return std::string(calculation::readiness::kNotChecked);
  }
  return std::string(status);
}

std::optional<std::string> Pool::calculation_check_reason() const {
  std::lock_guard lock(mutex_);
  if (!state_.check_requested || ready(state_)) return std::nullopt;
  return readiness_.certification->reason();
}

void Pool::request_calculation_check(const boost::asio::any_io_executor& executor,
                                     std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    // Set before the coroutine is spawned, so a status query made right after this call already
    // knows of the request.
    state_.check_requested = true;
  }
  if (executor) {
    boost::asio::co_spawn(executor, prepare_in_background(shared_from_this(), std::move(done)),
                          boost::asio::detached);
  } else if (done) {
    // Without an executor no check runs, but the callback is still called, at once on the calling
    // thread.
    done();
  }
}

boost::asio::awaitable<std::expected<void, calculation::Error>> Pool::prepare_calculation_until(
    util::async::Clock::time_point deadline) {
  {
    // The inner scope releases the mutex before the co_await below; held across the suspension, it
    // would block every other user of the pool and might be unlocked on a different thread.
    std::lock_guard lock(mutex_);
    if (ready(state_)) co_return std::expected<void, calculation::Error>();
    state_.check_requested = true;
  }
  const auto engine = co_await readiness_.certification->ensure(deadline, readiness_.check);
  if (!engine) co_return std::unexpected(engine.error());
  std::lock_guard lock(mutex_);
  // Stored only on success, so a failed check leaves any earlier engine in place.
  state_.engine = *engine;
  co_return std::expected<void, calculation::Error>();
}

boost::asio::awaitable<std::expected<void, calculation::Error>> Pool::prepare_calculation() {
  co_return co_await prepare_calculation_until(clock_.now() + kPreparationLimit);
}

}  // namespace agent::rfq
