#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/console.hpp"
#include "agent/process/groups.hpp"
#include "agent/run_scope.hpp"
#include "agent/settings.hpp"
#include "agent/workflow/workflow.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace agent {

namespace workflow {
// A run the controller queued: its run kind and identifier, and the settings generation at which
// it was admitted.
struct QueuedRun {
  RunIntent intent;
  std::uint64_t generation = 0;

  bool operator==(const QueuedRun&) const = default;
};
}  // namespace workflow

// The run status the scheduler keeps in the controller, under its status lock.
struct Status {
  std::string debug_output;                // the debug text of the last run
  std::optional<std::string> last_result;  // the result of the last run
  std::optional<util::async::Clock::time_point> next_run;
  bool running = false;      // a run launched by the scheduler is in progress
  bool interactive = false;  // the one interactive run slot is taken
  bool backing_off = false;
};

// The setup progress shown for a program.
enum class SetupStage { signingIn, starting, asking, retrying, connected, failed };

// What the agent runtime uses of the agent control (`agent::AgentControl` implements it; the
// runtime's tests have their own).
class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;

  // The settings with the selection, detected program and account scope current for the intent.
  virtual Settings settings_for_intent(const Settings& run) = 0;

  virtual std::shared_ptr<console::LockedConsole> console() = 0;
  // The process group of agent runs, and the one of sign-ins, readiness tests and account tests.
  virtual std::shared_ptr<process::ProcessGroups> run_groups() = 0;
  virtual std::shared_ptr<process::ProcessGroups> setup_groups() = 0;

  // The workflow, behind its lock.
  virtual std::mutex& workflow_mutex() = 0;
  virtual workflow::Workflow& workflow() = 0;

  // The published settings and the queued run.
  virtual util::async::Watch<Settings>::Receiver subscribe_settings() = 0;
  virtual util::async::Watch<std::optional<workflow::QueuedRun>>::Receiver subscribe_queue() = 0;

  // The run status, behind its lock.
  virtual std::mutex& status_mutex() = 0;
  virtual Status& status() = 0;

  // Replaces the list of detected programs (`user` false from the scheduler and setup steps).
  virtual void update_detection_mode(std::vector<detection::DetectedCli> detected, bool user) = 0;
  virtual boost::asio::awaitable<void> refresh_account_detection() = 0;
  virtual void authentication_failed(detection::CliKind kind) = 0;
  virtual void account_authentication_failed(const std::string& account_id,
                                             const detection::DetectedCli& program) = 0;
  virtual void authentication_recovered(detection::CliKind kind) = 0;

  // Applies a change of the settings under their lock, counts it, pauses or resumes the run
  // process group by the controller's rule (paused while testing) and publishes.
  virtual void change(const std::function<void(Settings&)>& edit) = 0;

  // The one setup permit of the readiness test and the browser sign-in, taken without waiting.
  virtual bool try_take_setup_permit() = 0;
  virtual void give_setup_permit() = 0;
  virtual bool notice_accepted() = 0;
  virtual bool run_in_progress() = 0;
  // The list of detected programs, behind its own lock.
  virtual std::mutex& detection_mutex() = 0;
  virtual std::vector<detection::DetectedCli>& detected_programs() = 0;
  // The reconnect mark: true when this call set it (one automatic test per process).
  virtual bool take_reconnect_mark() = 0;
  virtual bool can_reconnect(const detection::DetectedCli& record) = 0;
  virtual void remember_account(std::string_view account_id, const detection::DetectedCli& record,
                                bool succeeded) = 0;
  virtual void set_setup(detection::CliKind kind, SetupStage stage) = 0;
  virtual void restore_configured_agent() = 0;
  // The agent snapshot sent to the interface.
  virtual nlohmann::json snapshot() = 0;

  // The scope of a run started at `generation` (a sheet run replaces the one before it; a Take
  // compile or Make setup run waits for none to be running), or the refusal when the settings
  // moved on since.
  virtual util::Result<run_scope::RunScope> start_run(std::uint64_t generation) = 0;
  virtual util::Result<run_scope::RunScope> start_take_run(std::uint64_t generation) = 0;
};

}  // namespace agent
