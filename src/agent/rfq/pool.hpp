#pragma once

// The RFQ pricing job pool: it admits at most one job per RFQ and at most a configured number at
// once, gives each admitted job its working directory, run scope, process registries, stop signal,
// calculation permit and deadline, cancels a job at its deadline, on request for one RFQ, or all of
// them when paused, obtains and keeps the certified calculation engine that AI pricing needs, and
// reports its state to the interface. One per process; it starts paused and admits nothing until
// the core resumes it after the exchange has been reconciled. Policy pricing takes no slot.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/detection/cli_kind.hpp"
#include "agent/rfq/calculation/certification.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/settings_snapshot.hpp"
#include "agent/rfq/context.hpp"
#include "agent/rfq/error.hpp"
#include "agent/rfq/job.hpp"
#include "agent/rfq/profile/availability.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq {

inline constexpr std::uint64_t kMinCapacity = 1;
inline constexpr std::uint64_t kMaxCapacity = 50;

// Everything of the pool but its lifecycle, behind the pool's one plain lock.
struct State {
  std::uint64_t capacity = 20;
  std::uint64_t next_sequence = 1;
  std::uint64_t resume_generation = 0;  // the generation when the last pause finished
  std::map<std::string, std::shared_ptr<Job>> jobs;  // by RFQ id
  std::shared_ptr<const calculation::Engine> engine;  // the certified engine last obtained
  bool check_requested = false;                       // never cleared
};

// The pool as the interface sees it. JSON keys in this order: configuredCapacity,
// effectiveCapacity, active, paused, profiles, calculation.
struct Snapshot {
  std::uint64_t configured_capacity = 0;
  std::uint64_t effective_capacity = 0;  // 0 unless the engine is ready
  std::uint64_t active = 0;
  bool paused = true;
  std::vector<profile::Availability> profiles;  // Claude Code, then Codex
  calculation::SettingsSnapshot calculation;

  bool operator==(const Snapshot&) const = default;
};
const util::json::Record<Snapshot>& json_record(util::json::Tag<Snapshot>);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Certification = calculation::EngineCertification;

  // Where a certified engine comes from: the process's certification and the check it runs (by
  // default discovery and the self-check).
  struct Readiness {
    std::shared_ptr<Certification> certification;
    Certification::Check check;
  };

  // (`Pool::new` elsewhere.) Paused, capacity 20, memory 512 MB. Deadlines are on `clock`.
  static std::shared_ptr<Pool> create(util::async::Clock& clock = util::async::Clock::steady(),
                                      std::optional<Readiness> readiness = std::nullopt);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Pauses first.
  ~Pool();

  // Admits one job, or the first refusal: Unavailable without a ready engine (even when paused),
  // Internal without an executor, Stopped, Expired, AlreadyActive, Capacity, then Internal when
  // the working directory cannot be made or admission numbers are exhausted. A refusal leaves
  // nothing behind. The deadline task runs on `executor`.
  std::expected<Lease, Error> try_start(const boost::asio::any_io_executor& executor,
                                        detection::CliKind kind, JobSpec spec);

  // Stops admission and cancels every job, in ascending order of RFQ id.
  void pause();
  // Lets admission start again after a reconciled exchange, unless a pause is in progress or
  // happened since the last one finished: Stopped.
  std::expected<void, Error> resume_after_reconciliation(bool reconciled);
  // Cancels and removes the RFQ's job, if any.
  void cancel_rfq(const std::string& rfq_id);
  // Removes the job when the map's entry under its RFQ id is this very job.
  void remove(const Job& job);
  // 1 to 50, else InvalidCapacity.
  std::expected<void, Error> set_capacity(std::uint64_t capacity);

  Snapshot snapshot() const;
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }

  // The stored engine while its runtime is unchanged.
  std::shared_ptr<const calculation::Engine> calculation_engine() const;
  // "ready", "notChecked", "checking", or the certification's failure status.
  std::string calculation_check_status() const;
  // The certification's failure text once a check was asked for and no ready engine is stored.
  std::optional<std::string> calculation_check_reason() const;
  // Marks a check as asked for and prepares the engine on a background task on `executor`, a strand
  // of its own (`Runtime::strand`), where the check's races and the runs they start live too;
  // `done` runs once that task has ended, however it ends (at once when there is no executor).
  void request_calculation_check(const boost::asio::any_io_executor& executor,
                                 std::function<void()> done = {});
  // Makes the engine ready through the certification, waiting at most until `deadline` (60 s
  // from now for `prepare_calculation`); the certification's error otherwise.
  boost::asio::awaitable<std::expected<void, calculation::Error>> prepare_calculation_until(
      util::async::Clock::time_point deadline);
  boost::asio::awaitable<std::expected<void, calculation::Error>> prepare_calculation();

 private:
  Pool(util::async::Clock& clock, Readiness readiness);

  bool ready(const State& state) const;

  util::async::Clock& clock_;
  const Readiness readiness_;
  const std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  mutable std::mutex mutex_;
  State state_;  // under `mutex_`
};

}  // namespace agent::rfq
