#pragma once

// The agent control: one per process, created by the set-up step and shared by the agent
// commands, the core, the Make session, the scheduler loop, the runner and the tool servers. It
// publishes the agent settings that every run follows, admits one interactive run at a time,
// queues it for the scheduler loop, pauses everything when asked, and keeps the saved agent
// configuration, the additional accounts, the detected programs, the console, the RFQ pricing
// pool and the agent workflow.
//
// Lock order: `accounts` before `clis` or `configuration`; `clis` before `configuration`; the
// settings write lock is taken with no other lock of the control held except a process group's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent/accounts/registry.hpp"
#include "agent/configuration/store.hpp"
#include "agent/maker_lifecycle.hpp"
#include "agent/run_scope.hpp"
#include "agent/runner/take_availability.hpp"
#include "agent/runtime_control.hpp"
#include "agent/settings.hpp"
#include "exchange/history.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/watch.hpp"

namespace agent::rfq {
class Pool;
}
namespace core {
struct AppSnapshot;
}

namespace agent {

// The progress of an interactive sign-in or test. JSON {"kind", "stage"}.
struct SetupProgress {
  detection::CliKind kind = detection::CliKind::codex;
  SetupStage stage = SetupStage::starting;
};

inline constexpr std::size_t kHistoryRows = 100;

class AgentControl final : public RuntimeControl,
                           public std::enable_shared_from_this<AgentControl> {
 public:
  // A new control with the start values, among them the one agent workflow with the default
  // document (unconfigured, unbound); `pool` absent: a new pool.
  // `clock` times the next scheduled run shown in the snapshot.
  static std::shared_ptr<AgentControl> create(std::shared_ptr<rfq::Pool> pool = nullptr,
                                              util::async::Clock& clock = util::async::Clock::steady());
  ~AgentControl() override;

  // --- Settings, snapshot and state -----------------------------------------------------------
  util::async::WatchReceiver<Settings> settings() const { return settings_.subscribe(); }
  Settings current_settings() const { return *settings_.borrow(); }
  // The one way the settings change: modify, raise the generation, pause or resume the run
  // group by the blocking rule, wake every reader.
  void change(const std::function<void(Settings&)>& edit) override;

  // The agent snapshot: its 23 keys in order as text, and as a JSON value for replies.
  std::string snapshot_text();
  nlohmann::json snapshot() override;

  // A sheet change made by an agent's proposal, newest first, at most 100 kept.
  void record(std::string changed, std::string reason);
  std::vector<exchange::History> history() const;
  // Raised by every change of the recorded history.
  std::uint64_t history_version() const;
  void clear_history();

  // Chooses the program (first signed-in of the kind) and the asset list; clears the account.
  util::Status select(std::optional<detection::CliKind> kind, const std::vector<std::string>& assets);
  void set_setup(std::optional<detection::CliKind> kind, SetupStage stage);
  void set_setup(detection::CliKind kind, SetupStage stage) override {
    set_setup(std::optional(kind), stage);
  }
  // Moves the set-up generation on, so that a sign-in or test in progress sees itself cancelled.
  void cancel_setup();
  process::Generation subscribe_setup_generation() const { return setup_generation_.subscribe(); }
  std::uint64_t setup_generation() const { return *setup_generation_.borrow(); }
  void set_enabled(bool enabled);
  bool notice_accepted() override;
  void set_notice_accepted(bool accepted);

  MakerLifecycleSlot& lifecycle() { return lifecycle_; }
  const MakerLifecycleSlot& lifecycle() const { return lifecycle_; }
  const std::shared_ptr<rfq::Pool>& pool() const { return pool_; }

  // The saved configuration and the account registry, each behind its own lock.
  void set_configuration(configuration::Store store);
  void set_accounts(accounts::Registry registry);
  template <typename F>
  decltype(auto) with_configuration(F&& body) {
    const std::lock_guard lock(configuration_mutex_);
    return body(configuration_);
  }
  template <typename F>
  decltype(auto) with_accounts(F&& body) {
    const std::lock_guard lock(accounts_mutex_);
    return body(accounts_);
  }
  std::vector<detection::DetectedCli> detected() const;

  // --- Run requests -----------------------------------------------------------------------------
  util::Result<std::uint64_t> reserve_run_for(bool assets_required, RunIntent intent);
  util::Status request_turn(std::string_view text, bool preview);
  util::Status request_apply(std::uint64_t turn_id, const core::AppSnapshot& snapshot);
  util::Status request_run();
  runner::TakeAvailability take_availability();
  util::Status request_take_compile(std::shared_ptr<lane_b::compile::Context> context);
  util::Status request_make_setup(std::shared_ptr<rfq::setup::Context> context);
  util::Result<run_scope::RunScope> start_run(std::uint64_t generation) override;
  util::Result<run_scope::RunScope> start_take_run(std::uint64_t generation) override;
  void pause();
  void invalidate_strategy_run();
  // Binds the workflow to the account (none: no account identity); after a new binding the older
  // settings' asset list is offered to its one-time import. Whether it bound anew.
  bool bind_workflow(std::optional<std::string_view> account_id);
  void update_catalog(std::optional<std::vector<std::string>> listed);
  void sync_workflow_assets();

  // --- Selection, detection and restore ---------------------------------------------------------
  util::Status configure_selection(std::optional<detection::CliKind> kind,
                                   const std::vector<std::string>& assets);
  util::Status save_configuration(const configuration::Configuration& configuration);
  void update_detection_mode(std::vector<detection::DetectedCli> detected, bool keep_failures) override;
  void restore_configured_agent() override;
  Settings settings_for_intent(const Settings& run) override;
  void authentication_failed(detection::CliKind kind) override;
  void authentication_recovered(detection::CliKind kind) override;
  void account_authentication_failed(const std::string& account_id,
                                     const detection::DetectedCli& program) override;

  // --- Additional accounts ----------------------------------------------------------------------
  // The account's detection (a copy of the default one unless its own still fits) and scope.
  util::Result<std::pair<detection::DetectedCli, accounts::Scope>> account_cli(std::string_view id);
  // The two default accounts (Claude Code first), then every registered account.
  std::vector<accounts::View> account_views();
  boost::asio::awaitable<void> refresh_account_detection() override;

  // --- What the runtime uses --------------------------------------------------------------------
  std::shared_ptr<console::LockedConsole> console() override { return console_; }
  std::shared_ptr<process::ProcessGroups> run_groups() override { return run_groups_; }
  std::shared_ptr<process::ProcessGroups> setup_groups() override { return setup_groups_; }
  std::mutex& workflow_mutex() override { return workflow_->mutex; }
  workflow::Workflow& workflow() override { return workflow_->workflow; }
  // The workflow with its lock, for the exchange client's policy sources.
  std::weak_ptr<workflow::Guarded> workflow_source() const { return workflow_; }
  util::async::Watch<Settings>::Receiver subscribe_settings() override {
    return settings_.subscribe();
  }
  util::async::Watch<std::optional<workflow::QueuedRun>>::Receiver subscribe_queue() override {
    return queued_run_.subscribe();
  }
  std::mutex& status_mutex() override { return status_mutex_; }
  Status& status() override { return status_; }
  bool try_take_setup_permit() override;
  void give_setup_permit() override;
  util::async::AsyncMutex& setup_permit() { return setup_permit_; }
  bool run_in_progress() override;
  std::mutex& detection_mutex() override { return clis_mutex_; }
  std::vector<detection::DetectedCli>& detected_programs() override { return clis_; }
  bool take_reconnect_mark() override;
  bool can_reconnect(const detection::DetectedCli& record) override;
  void remember_account(std::string_view account_id, const detection::DetectedCli& record,
                        bool succeeded) override;

 private:
  AgentControl(std::shared_ptr<rfq::Pool> pool, util::async::Clock& clock);

  bool usable(const detection::DetectedCli& cli);
  std::optional<detection::DetectedCli> first_usable(detection::CliKind kind);
  util::Status request_staging(RunIntent intent, bool take,
                               const std::function<void()>& store_context);

  util::async::Clock* clock_;
  std::shared_ptr<rfq::Pool> pool_;
  std::shared_ptr<workflow::Guarded> workflow_;
  std::shared_ptr<console::LockedConsole> console_;
  util::async::Watch<std::optional<workflow::QueuedRun>> queued_run_{std::nullopt};
  std::shared_ptr<process::ProcessGroups> setup_groups_;
  util::async::Watch<std::uint64_t> setup_generation_{0};
  std::shared_ptr<process::ProcessGroups> run_groups_;
  util::async::Watch<Settings> settings_{Settings{}};
  std::mutex change_mutex_;  // the settings channel's write lock
  mutable std::mutex small_mutex_;  // selection_configured, notice_accepted, reconnect mark
  bool selection_configured_ = false;
  bool notice_accepted_ = true;
  bool reconnect_mark_ = false;
  std::mutex configuration_mutex_;
  configuration::Store configuration_;
  std::mutex accounts_mutex_;
  accounts::Registry accounts_;
  MakerLifecycleSlot lifecycle_;
  mutable std::mutex setup_mutex_;
  std::optional<SetupProgress> setup_;
  util::async::AsyncMutex setup_permit_;
  std::optional<util::async::AsyncMutex::Guard> permit_guard_;  // held through try_take_setup_permit
  std::mutex run_scope_mutex_;
  std::optional<run_scope::RunScope> run_scope_;
  std::mutex status_mutex_;
  Status status_;
  mutable std::mutex history_mutex_;
  std::vector<exchange::History> history_;
  std::uint64_t history_version_ = 0;  // under history_mutex_
  mutable std::mutex clis_mutex_;
  std::vector<detection::DetectedCli> clis_;
};

namespace account_control {

// Tests one additional account end to end (model catalog, readiness prompt, sign-in check) within
// 180 seconds: the agent snapshot afterwards, or the sentence of a test that could not start.
boost::asio::awaitable<util::Result<nlohmann::json>> test_account(
    std::shared_ptr<AgentControl> control, std::string id, process::Generation generation,
    util::async::Clock& clock = util::async::Clock::steady());

}  // namespace account_control

}  // namespace agent
