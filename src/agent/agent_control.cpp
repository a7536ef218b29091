/*
 * Holds the shared state of the agent feature and decides when a run may start. Settings are
 * copied, edited and republished whole, and each publish raises a generation number. A request
 * reserves the single run slot, registers its work with the workflow where needed, and queues an
 * intent with the generation it saw; `start_run` or `start_take_run` later refuses it if that
 * number has moved. Detection, sign-in failures, account binding and saved configuration all lead
 * back to the settings, mostly through `restore_configured_agent`. Separate mutexes guard separate
 * pieces of state; where two are nested here, `clis_mutex_` is taken before
 * `configuration_mutex_`.
 */
#include "agent/agent_control.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/rfq/pool.hpp"
#include "agent/rfq/setup/context.hpp"
#include "maker_risk/values.hpp"
#include "util/json/json.hpp"

namespace agent {
namespace agent_control_file {

using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;

constexpr const char* kNotReady = "Agent is paused or not ready";
constexpr const char* kAlreadyActive = "An agent run is already active";
constexpr const char* kNoLongerActive = "Agent run is no longer active";
constexpr const char* kWaitForRun = "Wait for the active chat or agent run.";
constexpr const char* kNeedsMandate = "Preview and apply a mandate before a live run";
constexpr const char* kUnknownAsset = "Unknown quote asset";

std::string_view stage_text(SetupStage stage) {
  switch (stage) {
    case SetupStage::signingIn: return "signingIn";
    case SetupStage::starting: return "starting";
    case SetupStage::asking: return "asking";
    case SetupStage::retrying: return "retrying";
    case SetupStage::connected: return "connected";
    case SetupStage::failed: return "failed";
  }
  // Reached only for a value outside the enumerators, since the switch returns for each stage it
  // lists.
  return "failed";
}

std::string_view kind_text(CliKind kind) { return detection::executable_name(kind); }

std::string scripted_failure(CliKind kind) {
  return kind == CliKind::codex
             ? "Codex couldn't authenticate in scripted mode; set an API key or re-run codex login"
             : "Claude Code couldn't authenticate in scripted mode; set an API key or re-run claude "
               "setup-token";
}

// The list is kept in the settings, so a failure recorded by `authentication_failed` is judged
// together with the generation it belongs to.
bool failed_kind(const Settings& settings, CliKind kind) {
  return std::ranges::find(settings.failed_kinds, kind) != settings.failed_kinds.end();
}

// Admitted for a run: enabled, not paused, not testing, a program, and its kind not failed unless
// an additional account is in use.
bool may_start(const Settings& settings) {
  return settings.enabled && !settings.paused && !settings.testing && settings.cli &&
         (settings.account || !failed_kind(settings, settings.cli->kind));
}

// Decides whether `restore_configured_agent` has anything to publish. Records that differ just in,
// say, their message or test reason count as the same program, so refreshing those texts does not
// raise the generation and end a run.
bool same_program(const DetectedCli& a, const DetectedCli& b) {
  return a.path == b.path && a.version == b.version && a.test_verified == b.test_verified;
}

// An absent kind becomes an explicit null, so the key stays in the snapshot and readers need not
// tell "missing" from "none".
void write_kind(util::json::Writer& w, const std::optional<CliKind>& kind) {
  if (kind) {
    w.string(kind_text(*kind));
  } else {
    w.null();
  }
}

void write_text(util::json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_options(util::json::Writer& w, CliKind kind) {
  const auto offered = configuration::options(kind);
  w.begin_object();
  w.key("kind");
  w.string(kind_text(kind));
  w.key("models");
  w.begin_array();
  for (const auto model : offered.models) w.string(model);
  w.end_array();
  w.key("efforts");
  w.begin_array();
  for (const auto effort : offered.efforts) w.string(effort);
  w.end_array();
  w.end_object();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count; cast to unsigned, -1 would become
  // 18446744073709551615, so it is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Puts `context` into its workflow slot under the workflow lock and cancels the context it
// replaced once the lock is released, so the cancellation never runs under it.
template <typename Context, typename Replace>
void replace_then_cancel(std::mutex& mutex, const std::shared_ptr<Context>& context,
                         Replace replace) {
  std::shared_ptr<Context> replaced;
  {
    const std::lock_guard lock(mutex);
    replaced = replace();
  }
  // The slot may have been empty, or may already have held this same context; cancelling in the
  // second case would kill the work just being stored.
  if (replaced && replaced != context) replaced->cancel();
}

}  // namespace agent_control_file

using namespace agent_control_file;

std::shared_ptr<AgentControl> AgentControl::create(std::shared_ptr<rfq::Pool> pool,
                                                   util::async::Clock& clock) {
  return std::shared_ptr<AgentControl>(new AgentControl(std::move(pool), clock));
}

// A null pool is replaced by a fresh one, so `pause` and the snapshot can use `pool_` without a
// check. The clock is held by plain pointer and must outlive this object. Setup and runs get
// separate process groups because a settings change pauses or resumes the run groups alone, while
// `pause` also stops setup.
AgentControl::AgentControl(std::shared_ptr<rfq::Pool> pool, util::async::Clock& clock)
    : clock_(&clock),
      pool_(pool ? std::move(pool) : rfq::Pool::create()),
      workflow_(std::make_shared<workflow::Guarded>()),
      console_(std::make_shared<console::LockedConsole>()),
      setup_groups_(std::make_shared<process::ProcessGroups>()),
      run_groups_(std::make_shared<process::ProcessGroups>()) {}

AgentControl::~AgentControl() = default;

// --- Settings ---------------------------------------------------------------------------------

void AgentControl::change(const std::function<void(Settings&)>& edit) {
  // Held from reading the old settings to sending the new ones, so two concurrent edits cannot
  // both start from the same copy and lose one. For the same reason `edit` must not call `change`
  // or `set_enabled` itself.
  const std::lock_guard lock(change_mutex_);
  Settings next = *settings_.borrow();
  edit(next);
  // Raised even when the edit altered nothing. A run reserved at generation 7 is refused by
  // `start_run` once this makes it 8, which is why some callers pass an empty edit on purpose.
  ++next.generation;
  // The process groups are switched before the settings are sent, so a reader that sees the new
  // settings finds the groups already in the matching state.
  if (runs_blocked(next)) {
    run_groups_->pause();
  } else {
    run_groups_->resume();
  }
  settings_.send(std::move(next));
}

void AgentControl::set_enabled(bool enabled) {
  const std::lock_guard lock(change_mutex_);
  Settings next = *settings_.borrow();
  // Setting the value it already has must leave the generation alone, or a repeated "enable" would
  // invalidate a queued or running run. That early exit is the difference from `change`.
  if (next.enabled == enabled) return;
  next.enabled = enabled;
  ++next.generation;
  if (runs_blocked(next)) {
    run_groups_->pause();
  } else {
    run_groups_->resume();
  }
  settings_.send(std::move(next));
}

bool AgentControl::notice_accepted() {
  const std::lock_guard lock(small_mutex_);
  return notice_accepted_;
}

void AgentControl::set_notice_accepted(bool accepted) {
  {
    const std::lock_guard lock(small_mutex_);
    notice_accepted_ = accepted;
  }
  // Called after the inner block has released `small_mutex_`, because the restore reads the flag
  // again through `notice_accepted`, which takes that mutex. Withdrawing the notice makes the
  // restore drop the selected program.
  restore_configured_agent();
}

// Only swaps the store. The published settings keep their old selection until something calls
// `restore_configured_agent`.
void AgentControl::set_configuration(configuration::Store store) {
  const std::lock_guard lock(configuration_mutex_);
  configuration_ = std::move(store);
}

void AgentControl::set_accounts(accounts::Registry registry) {
  const std::lock_guard lock(accounts_mutex_);
  accounts_ = std::move(registry);
}

// Returns a copy, so callers can walk the list and take other locks without holding `clis_mutex_`.
std::vector<DetectedCli> AgentControl::detected() const {
  const std::lock_guard lock(clis_mutex_);
  return clis_;
}

void AgentControl::record(std::string changed, std::string reason) {
  const std::lock_guard lock(history_mutex_);
  exchange::History row;
  row.changed = std::move(changed);
  row.reason = std::move(reason);
  row.sent_at = now_ms();
  // Rows are kept newest first, so the next number is the front row's plus one: with versions 5,
  // 4, 3 the new row gets 6. After `clear_history` numbering starts at 1 again.
  row.version = history_.empty() ? 1 : history_.front().version + 1;
  history_.insert(history_.begin(), std::move(row));
  if (history_.size() > kHistoryRows) history_.resize(kHistoryRows);
  // Counts changes to the list rather than rows, and is not reset by `clear_history`, so a watcher
  // comparing it notices a clear as well as a new row.
  ++history_version_;
}

std::vector<exchange::History> AgentControl::history() const {
  const std::lock_guard lock(history_mutex_);
  return history_;
}

std::uint64_t AgentControl::history_version() const {
  const std::lock_guard lock(history_mutex_);
  return history_version_;
}

void AgentControl::clear_history() {
  const std::lock_guard lock(history_mutex_);
  // Clearing an empty list is not a change, so the version stays and watchers are not woken for
  // nothing.
  if (history_.empty()) return;
  history_.clear();
  ++history_version_;
}

// Both checks come before the edit, so a refused call leaves the settings and their generation
// untouched. An empty `kind` deselects the program but still replaces the assets; an empty asset
// list passes the check.
util::Status AgentControl::select(std::optional<CliKind> kind,
                                  const std::vector<std::string>& assets) {
  if (!std::ranges::all_of(assets, [](const std::string& a) { return maker_risk::asset_symbol(a); })) {
    return util::fail(kUnknownAsset);
  }
  std::optional<DetectedCli> found;
  if (kind) {
    const std::lock_guard lock(clis_mutex_);
    const auto it = std::ranges::find_if(
        clis_, [&](const DetectedCli& cli) { return cli.kind == *kind && cli.signed_in; });
    if (it == clis_.end()) return util::fail("CLI is not ready; check authentication or run a test");
    found = *it;
  }
  change([&](Settings& settings) {
    settings.cli = found;
    // The program comes from the detected list, not from an additional account, so a leftover
    // account scope must not stay paired with it.
    settings.account.reset();
    settings.assets = assets;
  });
  return {};
}

void AgentControl::set_setup(std::optional<CliKind> kind, SetupStage stage) {
  const std::lock_guard lock(setup_mutex_);
  if (kind) {
    setup_ = SetupProgress{*kind, stage};
  } else {
    setup_.reset();
  }
}

// Setup is cancelled by moving a published number on; work that remembers the number it began with
// can see that it is out of date.
void AgentControl::cancel_setup() { setup_generation_.send(*setup_generation_.borrow() + 1); }

bool AgentControl::try_take_setup_permit() {
  auto guard = setup_permit_.try_lock();
  if (!guard) return false;
  const std::lock_guard lock(small_mutex_);
  // The guard is stored in the object so that the permit stays taken after this call returns,
  // until `give_setup_permit` removes it. A successful take must therefore be paired with a give.
  permit_guard_ = std::move(guard);
  return true;
}

void AgentControl::give_setup_permit() {
  // Declared before the lock so that it is destroyed after it: the permit is released once
  // `small_mutex_` is free, and whatever the release wakes does not run under that mutex. Giving a
  // permit that is not held does nothing.
  std::optional<util::async::AsyncMutex::Guard> released;
  const std::lock_guard lock(small_mutex_);
  released.swap(permit_guard_);
}

// `interactive` is set as soon as a request reserves the slot, so this is already true while the
// run is still waiting in the queue.
bool AgentControl::run_in_progress() {
  const std::lock_guard lock(status_mutex_);
  return status_.running || status_.interactive;
}

bool AgentControl::take_reconnect_mark() {
  const std::lock_guard lock(small_mutex_);
  // Tests and sets in one step: the caller that finds the mark unset gets true, and later callers
  // get false, even when two ask at once.
  return !std::exchange(reconnect_mark_, true);
}

bool AgentControl::can_reconnect(const DetectedCli& record) {
  const std::lock_guard lock(configuration_mutex_);
  return configuration_.can_reconnect(record);
}

void AgentControl::remember_account(std::string_view account_id, const DetectedCli& record,
                                    bool succeeded) {
  const std::lock_guard lock(configuration_mutex_);
  configuration_.remember_account(account_id, record, succeeded);
}

// --- Snapshot -----------------------------------------------------------------------------------

std::string AgentControl::snapshot_text() {
  // Each piece is copied under its own lock before writing starts, so these locks are not nested.
  // The parts may therefore come from slightly different moments, but each one is consistent in
  // itself.
  const auto settings = settings_.borrow();
  Status status;
  {
    const std::lock_guard lock(status_mutex_);
    status = status_;
  }
  const bool default_account = !settings->selection || settings->selection->default_account();
  configuration::Configuration saved;
  std::optional<std::string> configuration_error;
  {
    const std::lock_guard lock(configuration_mutex_);
    saved = configuration_.saved().configuration;
    configuration_error = configuration_.error();
  }
  const auto clis = detected();
  std::optional<CliKind> reconnect;
  bool configured;
  {
    const std::lock_guard lock(small_mutex_);
    configured = selection_configured_;
  }
  // A reconnect is offered only while no selection has been configured, and the first matching
  // program in detection order wins.
  if (!configured) {
    const std::lock_guard lock(configuration_mutex_);
    for (const auto& cli : clis) {
      if (configuration_.can_reconnect(cli)) {
        reconnect = cli.kind;
        break;
      }
    }
  }
  const auto views = account_views();
  std::optional<std::string> account_error;
  {
    const std::lock_guard lock(accounts_mutex_);
    account_error = accounts_.load_error();
  }
  std::optional<SetupProgress> setup;
  {
    const std::lock_guard lock(setup_mutex_);
    setup = setup_;
  }

  // An additional account needs attention when it has no usable program. For the default account
  // the selected program's failure is shown; with no program selected, the oldest entry in the
  // failed list is used, so a failure that cost the selection is still explained.
  std::optional<std::string> attention;
  if (!default_account) {
    if (!settings->cli) attention = "Check this account's sign-in and run Test.";
  } else {
    std::optional<CliKind> kind;
    if (settings->cli) {
      if (!settings->account && failed_kind(*settings, settings->cli->kind)) kind = settings->cli->kind;
    } else if (!settings->failed_kinds.empty()) {
      kind = settings->failed_kinds.front();
    }
    if (kind) attention = scripted_failure(*kind);
  }

  std::optional<std::uint64_t> next_minutes;
  if (status.next_run) {
    const auto left = *status.next_run - clock_->now();
    // An overdue run counts as 0 seconds, which keeps the later cast to unsigned from wrapping.
    const auto seconds = left.count() <= 0
                             ? 0
                             : std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // Rounds up to whole minutes: 61 seconds give 120 / 60 = 2, 60 give 119 / 60 = 1, 1 gives 1
    // and 0 gives 0. A remainder below one second was already cut to 0.
    next_minutes = static_cast<std::uint64_t>((seconds + 59) / 60);
  }

  util::json::TextWriter w;
  w.begin_object();
  w.key("configuredAgent");
  write_kind(w, saved.default_agent);
  w.key("reconnectAgent");
  write_kind(w, reconnect);
  w.key("configuration");
  util::json::Codec<configuration::Configuration>::write(saved, w);
  w.key("agentAccounts");
  util::json::Codec<std::vector<accounts::View>>::write(views, w);
  w.key("accountCapabilities");
  util::json::Codec<std::vector<accounts::Capability>>::write(accounts::capabilities(clis), w);
  w.key("accountError");
  write_text(w, account_error);
  w.key("agentOptions");
  w.begin_array();
  write_options(w, CliKind::claude);
  write_options(w, CliKind::codex);
  w.end_array();
  w.key("configurationError");
  write_text(w, configuration_error);
  w.key("rfqPool");
  util::json::Codec<rfq::Snapshot>::write(pool_->snapshot(), w);
  w.key("workflow");
  {
    // The workflow writes itself straight into the output under its lock, and the console does the
    // same below. Each lock sits in its own block, so the two are not held together.
    const std::lock_guard lock(workflow_->mutex);
    workflow_->workflow.write_snapshot(w);
  }
  w.key("runs");
  {
    const std::lock_guard lock(console_->mutex);
    console_->console.write_runs(w);
  }
  w.key("clis");
  w.begin_array();
  for (const auto& cli : clis) cli.write(w);
  w.end_array();
  // Written from the same copied list as `clis`, so entry i here certifies entry i there.
  w.key("cliCertification");
  w.begin_array();
  for (const auto& cli : clis) cli.certification().write(w);
  w.end_array();
  w.key("setup");
  if (setup) {
    w.begin_object();
    w.key("kind");
    w.string(kind_text(setup->kind));
    w.key("stage");
    w.string(stage_text(setup->stage));
    w.end_object();
  } else {
    w.null();
  }
  // This is the program in the current settings, while `configuredAgent` is the saved choice. The
  // saved one can be set while this is null, for example when its program is not signed in.
  w.key("selected");
  write_kind(w, settings->cli ? std::optional(settings->cli->kind) : std::nullopt);
  w.key("running");
  w.boolean(status.running || status.interactive);
  w.key("testing");
  w.boolean(settings->testing);
  w.key("paused");
  w.boolean(settings->paused);
  w.key("needsAttention");
  write_text(w, attention);
  w.key("backingOff");
  w.boolean(status.backing_off);
  w.key("nextRunMinutes");
  if (next_minutes) {
    w.unsigned_integer(*next_minutes);
  } else {
    w.null();
  }
  w.key("lastResult");
  write_text(w, status.last_result);
  w.key("debugOutput");
  w.string(status.debug_output);
  w.end_object();
  return w.take();
}

// Goes through the text form, so both forms carry the same fields, at the cost of writing and
// parsing the whole snapshot.
nlohmann::json AgentControl::snapshot() { return nlohmann::json::parse(snapshot_text()); }

// --- Run requests ---------------------------------------------------------------------------------

util::Result<std::uint64_t> AgentControl::reserve_run_for(bool assets_required, RunIntent intent) {
  Settings copy = current_settings();
  copy.intent = intent;
  // Resolved before `status_mutex_` is taken, because it takes several other locks. For a live run
  // it also removes withdrawn assets, so a run whose assets are all withdrawn fails the emptiness
  // check below.
  copy = settings_for_intent(copy);
  const std::lock_guard lock(status_mutex_);
  if (!may_start(copy) || (assets_required && copy.assets.empty())) return util::fail(kNotReady);
  // Checking and setting the flag happen under one lock, so of two simultaneous requests one gets
  // the slot and the other is refused.
  if (status_.running || status_.interactive) return util::fail(kAlreadyActive);
  status_.interactive = true;
  // This is the generation of the copy taken at the start. If the settings moved while the slot
  // was being reserved, the number is already stale and `start_run` turns the run away.
  return copy.generation;
}

util::Status AgentControl::request_turn(std::string_view text, bool preview) {
  // Brings the selection up to date before reserving, since the restore may raise the generation;
  // doing it afterwards could invalidate the reservation just made.
  if (!run_in_progress()) restore_configured_agent();
  const Intent kind = preview ? Intent::preview : Intent::chat;
  // A preview needs at least one asset to plan for; a chat turn may run with none. The turn number
  // is not known yet, so the intent carries 0 here and the real number when queued.
  const auto generation = reserve_run_for(preview, RunIntent{kind, 0});
  if (!generation) return std::unexpected(generation.error());
  util::Result<std::uint64_t> turn = util::fail(std::string());
  {
    const std::lock_guard lock(workflow_->mutex);
    turn = preview ? workflow_->workflow.preview(text) : workflow_->workflow.start_turn(text);
  }
  if (!turn) {
    const std::lock_guard lock(status_mutex_);
    // The workflow refused the turn, so nothing will be queued and the slot must be handed back
    // here; otherwise later requests would be told that a run is active. On success the flag stays
    // set for the queued run.
    status_.interactive = false;
    return std::unexpected(turn.error());
  }
  queued_run_.send(workflow::QueuedRun{RunIntent{kind, *turn}, *generation});
  return {};
}

util::Status AgentControl::request_apply(std::uint64_t turn_id, const core::AppSnapshot& snapshot) {
  if (!run_in_progress()) restore_configured_agent();
  const auto generation = reserve_run_for(true, RunIntent{Intent::apply, turn_id});
  if (!generation) return std::unexpected(generation.error());
  util::Result<std::uint64_t> applied = util::fail(std::string());
  {
    const std::lock_guard lock(workflow_->mutex);
    // The workflow receives the reserved generation along with the turn, so the slot has to be
    // taken first.
    applied = workflow_->workflow.apply(turn_id, *generation, snapshot);
  }
  if (!applied) {
    const std::lock_guard lock(status_mutex_);
    status_.interactive = false;
    return util::fail(std::move(applied.error()));
  }
  queued_run_.send(workflow::QueuedRun{RunIntent{Intent::apply, turn_id}, *generation});
  return {};
}

util::Status AgentControl::request_run() {
  {
    // This lock must end before `reserve_run_for`: for a live intent that call takes the same
    // non-recursive mutex to read the withdrawn assets and would deadlock.
    const std::lock_guard lock(workflow_->mutex);
    if (!workflow_->workflow.live_ready()) return util::fail(kNeedsMandate);
  }
  const auto generation = reserve_run_for(true, RunIntent{Intent::live, 0});
  if (!generation) return std::unexpected(generation.error());
  queued_run_.send(workflow::QueuedRun{RunIntent{Intent::live, 0}, *generation});
  return {};
}

runner::TakeAvailability AgentControl::take_availability() {
  Settings copy = current_settings();
  // Judged as a take run, so an additional account is swapped for the default program of the same
  // kind before readiness is tested. `request_staging` uses this answer for make setups too.
  copy.intent = RunIntent{Intent::take_describe, 0};
  copy = settings_for_intent(copy);
  const std::lock_guard lock(status_mutex_);
  const bool busy = status_.running || status_.interactive;
  runner::TakeAvailability out;
  if (copy.cli) out.kind = copy.cli->kind;
  const bool ready = copy.cli && copy.cli->found && copy.cli->signed_in && copy.cli->path &&
                     copy.cli->certified_profile() && may_start(copy) && !busy;
  if (ready) {
    out.ready = true;
    return out;
  }
  // Reasons are tried from the passing to the lasting: an active run first, then the
  // certification's own reason, then the general hint.
  if (busy) {
    out.reason = kWaitForRun;
  } else if (copy.cli && copy.cli->certification().reason) {
    out.reason = copy.cli->certification().reason;
  } else {
    out.reason =
        "Describe unavailable. Select a supported, signed-in CLI and complete its readiness check.";
  }
  return out;
}

util::Status AgentControl::request_staging(RunIntent intent, bool take,
                                           const std::function<void()>& store_context) {
  if (!take_availability().ready) {
    if (!take) {
      return util::fail(
          "Make setup unavailable. Select a certified signed-in CLI, or wait for the active "
          "interactive run.");
    }
    // Availability is asked a second time for its reason and may have changed since the first
    // answer. If it has become ready there is no reason to report, and the fallback text is used.
    return util::fail(take_availability().reason.value_or("Describe unavailable"));
  }
  const auto generation = reserve_run_for(false, intent);
  if (!generation) return std::unexpected(generation.error());
  // The context goes into its slot after the reservation succeeds and before the run is queued. A
  // refused request thus leaves the earlier context in place, and whoever takes the queued run
  // finds the new one.
  store_context();
  queued_run_.send(workflow::QueuedRun{intent, *generation});
  return {};
}

util::Status AgentControl::request_take_compile(std::shared_ptr<lane_b::compile::Context> context) {
  // The intent carries the context's own number, which ties the queued run to the context stored
  // with it.
  const RunIntent intent{Intent::take_describe, context->number()};
  return request_staging(intent, true, [&] {
    replace_then_cancel(workflow_->mutex, context,
                        [&] { return workflow_->workflow.replace_take_compile(context); });
  });
}

util::Status AgentControl::request_make_setup(std::shared_ptr<rfq::setup::Context> context) {
  const RunIntent intent{Intent::make_setup, context->setup_id()};
  return request_staging(intent, false, [&] {
    replace_then_cancel(workflow_->mutex, context,
                        [&] { return workflow_->workflow.replace_make_setup(context); });
  });
}

// Turns a reserved generation into an active scope, taking over from any earlier one. A run
// reserved at generation 7 fails here if the settings have reached 8, even if they still allow
// runs.
util::Result<run_scope::RunScope> AgentControl::start_run(std::uint64_t generation) {
  std::optional<run_scope::RunScope> replaced;
  run_scope::RunScope scope(generation);
  {
    const auto settings = settings_.borrow();
    if (settings->generation != generation || settings->paused || !settings->enabled ||
        (!settings->account && settings->cli && failed_kind(*settings, settings->cli->kind))) {
      return util::fail(kNoLongerActive);
    }
    const std::lock_guard lock(run_scope_mutex_);
    replaced = std::exchange(run_scope_, scope);
  }
  // Revoked after `run_scope_mutex_` is released, so whatever the revocation sets off does not run
  // under the lock.
  if (replaced) replaced->revoke();
  return scope;
}

util::Result<run_scope::RunScope> AgentControl::start_take_run(std::uint64_t generation) {
  const auto settings = settings_.borrow();
  if (settings->generation != generation || settings->paused || !settings->enabled ||
      (!settings->account && settings->cli && failed_kind(*settings, settings->cli->kind))) {
    return util::fail(kNoLongerActive);
  }
  const std::lock_guard lock(run_scope_mutex_);
  // Unlike `start_run`, a take run does not displace an active scope; it yields. A stored scope
  // that is no longer active does not block it.
  if (run_scope_ && run_scope_->is_active()) return util::fail(kWaitForRun);
  run_scope::RunScope scope(generation);
  run_scope_ = scope;
  return scope;
}

void AgentControl::pause() {
  lifecycle_.latch();
  pool_->pause();
  // Marked paused before the scope is taken away below, so a start that reads the settings from
  // here on is refused. The raised generation also turns away runs still in the queue.
  change([](Settings& settings) { settings.paused = true; });
  std::optional<run_scope::RunScope> scope;
  {
    const std::lock_guard lock(run_scope_mutex_);
    // Swapping leaves the slot empty, so the scope is revoked once here and the revocation happens
    // outside the lock.
    scope.swap(run_scope_);
  }
  if (scope) scope->revoke();
  cancel_setup();
  setup_groups_->pause();
}

void AgentControl::invalidate_strategy_run() {
  std::optional<run_scope::RunScope> scope;
  {
    const std::lock_guard lock(run_scope_mutex_);
    scope.swap(run_scope_);
  }
  if (scope) scope->revoke();
  // The pause may be brief: the empty `change` that follows resumes the groups unless the settings
  // themselves block runs. That same change raises the generation, which keeps queued runs from
  // starting.
  run_groups_->pause();
  change([](Settings&) {});
}

bool AgentControl::bind_workflow(std::optional<std::string_view> account_id) {
  bool changed;
  {
    const std::lock_guard lock(workflow_->mutex);
    changed = workflow_->workflow.bind(account_id);
  }
  if (changed) {
    // Runs before `restore_configured_agent`, which overwrites the settings' assets with the
    // workflow's. The old list has to be offered to the workflow first or it would be lost.
    const auto assets = current_settings().assets;
    {
      const std::lock_guard lock(workflow_->mutex);
      workflow::Workflow& flow = workflow_->workflow;
      // The import is the last operand, so it is attempted only for a workflow with no error, no
      // standing mandate and no withdrawal so far. A workflow with a history of its own keeps its
      // limits.
      if (!assets.empty() && !flow.error() && !flow.has_standing_mandate() &&
          flow.withdrawal_revision() == 0 && !flow.import_legacy_assets(assets)) {
        flow.set_error("Could not migrate allowed assets. Save limits in Settings before running");
      }
    }
    const std::lock_guard lock(console_->mutex);
    console_->console.clear();
  }
  restore_configured_agent();
  return changed;
}

void AgentControl::update_catalog(std::optional<std::vector<std::string>> listed) {
  {
    const std::lock_guard lock(workflow_->mutex);
    workflow_->workflow.update_catalog(std::move(listed));
  }
  // A changed catalog can alter which assets are effective, so the settings are compared again
  // once the workflow lock is released.
  sync_workflow_assets();
}

void AgentControl::sync_workflow_assets() {
  std::vector<std::string> effective;
  {
    const std::lock_guard lock(workflow_->mutex);
    effective = workflow_->workflow.effective_assets();
  }
  // This runs at the start of each restore, so an unchanged list must not raise the generation.
  // The comparison respects order: the same symbols in another order count as a change.
  if (effective == current_settings().assets) return;
  // The active run was working with the old assets, so its scope is revoked before the new list is
  // published. This adds one generation and the change below another, for example 7 to 9.
  invalidate_strategy_run();
  change([&](Settings& settings) { settings.assets = effective; });
}

// --- Selection, detection and restore ----------------------------------------------------------

bool AgentControl::usable(const DetectedCli& cli) {
  if (!cli.signed_in || !cli.test_verified || !cli.certified_profile()) return false;
  const std::lock_guard lock(configuration_mutex_);
  return std::ranges::any_of(configuration_.saved().configuration.agents,
                             [&](const configuration::Selection& agent) { return agent.kind == cli.kind; });
}

std::optional<DetectedCli> AgentControl::first_usable(CliKind kind) {
  for (const auto& cli : detected()) {
    if (cli.kind == kind && usable(cli)) return cli;
  }
  return std::nullopt;
}

util::Status AgentControl::configure_selection(std::optional<CliKind> kind,
                                               const std::vector<std::string>& assets) {
  if (kind) {
    if (!notice_accepted()) return util::fail("Accept the agent terms notice before connecting");
    const auto clis = detected();
    if (std::ranges::none_of(clis, [&](const DetectedCli& cli) {
          return cli.kind == *kind && cli.signed_in && cli.test_verified && cli.certified_profile();
        })) {
      return util::fail("Run Test before connecting this CLI");
    }
  }
  if (!std::ranges::all_of(assets, [](const std::string& a) { return maker_risk::asset_symbol(a); })) {
    return util::fail(kUnknownAsset);
  }
  configuration::Configuration copy;
  {
    const std::lock_guard lock(configuration_mutex_);
    copy = configuration_.saved().configuration;
  }
  copy.default_agent = kind;
  if (!kind) {
    copy.agents.clear();
    const std::lock_guard lock(small_mutex_);
    // Choosing "none" is also a choice; recording it stops the snapshot from offering a reconnect.
    selection_configured_ = true;
  } else {
    // An existing entry for this kind is kept with its saved options; a default one is added only
    // when there is none. This must come before `default_selection()` is read below.
    if (std::ranges::none_of(copy.agents, [&](const configuration::Selection& agent) {
          return agent.kind == *kind;
        })) {
      copy.agents.push_back(configuration::Selection::cli_default(*kind));
    }
    const std::lock_guard lock(workflow_->mutex);
    workflow::Workflow& flow = workflow_->workflow;
    const auto active = flow.active_selection();
    const auto conversation = flow.active_conversation();
    // An open conversation on another kind is moved to the new one, since
    // `restore_configured_agent` prefers the conversation's selection over the default and would
    // otherwise go back to the old kind. If the workflow refuses, the call ends before the
    // configuration is saved.
    if (active && active->kind != *kind && conversation) {
      if (auto set = flow.set_selection(*conversation, *copy.default_selection()); !set) {
        return set;
      }
    }
  }
  {
    const std::lock_guard lock(configuration_mutex_);
    if (auto saved = configuration_.save(copy); !saved) return saved;
  }
  // `select` takes just a signed-in program of this kind; the restore after it settles the full
  // selection, including account and saved options.
  if (auto selected = select(kind, assets); !selected) return selected;
  restore_configured_agent();
  return {};
}

util::Status AgentControl::save_configuration(const configuration::Configuration& configuration) {
  {
    const std::lock_guard lock(configuration_mutex_);
    if (auto saved = configuration_.save(configuration); !saved) return saved;
  }
  restore_configured_agent();
  // The restore publishes nothing when program, selection and account are unchanged. This empty
  // edit raises the generation anyway, so a run reserved before the save cannot start afterwards.
  change([](Settings&) {});
  return {};
}

void AgentControl::update_detection_mode(std::vector<DetectedCli> programs, bool keep_failures) {
  {
    const std::lock_guard lock(configuration_mutex_);
    for (auto& program : programs) configuration_.restore_account(configuration::kDefaultAccount, program);
  }
  const Settings settings = current_settings();
  // Loss of sign-in is tracked here for the default account only; a program used through an
  // additional account is not judged by this list.
  const std::optional<CliKind> remembered =
      !settings.account && settings.cli ? std::optional(settings.cli->kind) : std::nullopt;
  bool lost = false;
  {
    const std::lock_guard clis_lock(clis_mutex_);
    const auto previous = clis_;
    const auto previous_of = [&](CliKind kind) -> const DetectedCli* {
      const auto it = std::ranges::find_if(previous, [&](const DetectedCli& cli) { return cli.kind == kind; });
      return it == previous.end() ? nullptr : &*it;
    };
    for (auto& program : programs) {
      // A program under its readiness check keeps its record: the check's result lands there, and
      // a detection that finished meanwhile would otherwise drop it.
      if (const auto* before = previous_of(program.kind);
          before && before->auth_status == AuthStatus::testing && before->path == program.path &&
          before->version == program.version) {
        program = *before;
        continue;
      }
      // With `keep_failures`, a recorded sign-in failure outlasts a detection that merely reports
      // signed in or unknown. The record is set back to unknown with the earlier test reason, so
      // the user still sees why.
      if (keep_failures && failed_kind(settings, program.kind) &&
          (program.auth_status == AuthStatus::signedIn || program.auth_status == AuthStatus::unknown)) {
        const auto* before = previous_of(program.kind);
        const auto reason = before ? before->test_reason : std::nullopt;
        program.set_status(AuthStatus::unknown);
        program.test_error = detection::TestErrorCategory::Authentication;
        program.test_reason = reason;
        continue;
      }
      bool configured;
      {
        const std::lock_guard lock(configuration_mutex_);
        configured = std::ranges::any_of(
            configuration_.saved().configuration.agents,
            [&](const configuration::Selection& agent) { return agent.kind == program.kind; });
      }
      // A kind that is not configured gets its earlier verified record back if path and version
      // are the same. The version must not be empty, because two unread versions would compare
      // equal and pass for the same program.
      if (!configured && program.auth_status == AuthStatus::unknown && !program.version.empty()) {
        const auto it = std::ranges::find_if(previous, [&](const DetectedCli& cli) {
          return cli.kind == program.kind && cli.path == program.path &&
                 cli.version == program.version && cli.test_verified;
        });
        if (it != previous.end()) program = *it;
      }
    }
    if (remembered) {
      lost = std::ranges::none_of(programs, [&](const DetectedCli& cli) {
        return cli.kind == *remembered && cli.signed_in;
      });
    }
    clis_ = programs;
  }
  // Works on the local list after `clis_mutex_` is released. For a kind with no recorded failure
  // the call does nothing, so repeated detection does not raise the generation.
  for (const auto& program : programs) {
    if (program.signed_in) authentication_recovered(program.kind);
  }
  if (lost) {
    change([&](Settings& next) {
      // The kind is checked again inside the edit, because the selection may have moved to another
      // program since the settings were copied.
      if (next.cli && next.cli->kind == *remembered) next.cli.reset();
    });
  }
  restore_configured_agent();
}

// Brings the published settings in line with the notice, the saved configuration, the workflow and
// the detected programs. It is called from many places and publishes only on a difference, so
// repeated calls do not disturb a run.
void AgentControl::restore_configured_agent() {
  sync_workflow_assets();
  if (!notice_accepted()) {
    if (current_settings().cli) {
      change([](Settings& settings) {
        settings.cli.reset();
        settings.account.reset();
      });
    }
    return;
  }
  std::optional<configuration::Selection> default_selection;
  {
    const std::lock_guard lock(configuration_mutex_);
    default_selection = configuration_.saved().configuration.default_selection();
  }
  std::optional<configuration::Selection> active;
  {
    const std::lock_guard lock(workflow_->mutex);
    workflow_->workflow.set_default_selection(default_selection);
    active = workflow_->workflow.active_selection();
  }
  // The workflow has already received the new default, but program and account stay as they are
  // while a run is reserved or active; changing them would raise the generation under it.
  if (run_in_progress()) return;
  // The open conversation's own selection wins over the saved default.
  const auto selection = active ? active : default_selection;
  if (!selection) {
    if (current_settings().selection) {
      change([](Settings& settings) {
        settings.selection.reset();
        settings.cli.reset();
        settings.account.reset();
      });
    }
    return;
  }
  std::optional<DetectedCli> program;
  std::optional<accounts::Scope> account;
  if (selection->default_account()) {
    program = first_usable(selection->kind);
  } else {
    auto found = account_cli(*selection->account_id);
    // The account's program must still match the selected kind. If it does not, program and
    // account both stay empty: the selection is published without a program, and `may_start`
    // refuses runs.
    if (found && found->first.kind == selection->kind && usable(found->first)) {
      program = found->first;
      account = found->second;
    }
  }
  const Settings settings = current_settings();
  const bool same_cli = (!program && !settings.cli) ||
                        (program && settings.cli && same_program(*program, *settings.cli));
  if (same_cli && settings.selection == selection && settings.account == account) return;
  change([&](Settings& next) {
    next.selection = selection;
    next.cli = program;
    next.account = account;
  });
}

// Derives the settings for one run from a copy and publishes nothing, so the generation stays that
// of `run`. The intent must already be set in the copy.
Settings AgentControl::settings_for_intent(const Settings& run) {
  Settings settings = run;
  if (!notice_accepted()) {
    settings.cli.reset();
    return settings;
  }
  const Intent kind = settings.intent.kind;
  const bool additional = settings.account ||
                          (settings.selection && !settings.selection->default_account());
  // These three intents do not run on an additional account: they fall back to the default
  // account's program of the same kind, or to none if it is not usable. Chat, preview and apply
  // keep the account. With the account cleared, a recorded failure of that kind counts again in
  // `may_start`.
  if (additional && (kind == Intent::take_describe || kind == Intent::make_setup || kind == Intent::live)) {
    std::optional<CliKind> program_kind;
    if (settings.selection) {
      program_kind = settings.selection->kind;
    } else if (settings.cli) {
      program_kind = settings.cli->kind;
    }
    settings.cli = program_kind ? first_usable(*program_kind) : std::nullopt;
    settings.account.reset();
    settings.selection.reset();
  }
  if (kind == Intent::live) {
    std::set<std::string> withdrawn;
    {
      const std::lock_guard lock(workflow_->mutex);
      withdrawn = workflow_->workflow.withdrawn_assets();
    }
    // With assets A, B and C and B withdrawn, a live run gets A and C. Other intents keep the full
    // list, so a preview can still cover B.
    std::erase_if(settings.assets, [&](const std::string& asset) { return withdrawn.contains(asset); });
  }
  return settings;
}

void AgentControl::authentication_failed(CliKind kind) {
  {
    const std::lock_guard clis_lock(clis_mutex_);
    const auto it = std::ranges::find_if(clis_, [&](const DetectedCli& cli) { return cli.kind == kind; });
    if (it != clis_.end()) {
      {
        const std::lock_guard lock(configuration_mutex_);
        // Called with the record as it stood before the lines below mark it failed.
        configuration_.remember_account(configuration::kDefaultAccount, *it, false);
      }
      const auto reason = it->test_reason;
      it->set_status(AuthStatus::unknown);
      // The reason is read before `set_status` and written back after it, so it is kept whatever
      // that call does to the field.
      it->test_reason = reason;
      it->test_error = detection::TestErrorCategory::Authentication;
      it->message = scripted_failure(kind);
    }
  }
  // A repeated failure does not add the kind twice, but it still raises the generation, so runs
  // reserved before it are refused.
  change([&](Settings& settings) {
    if (!failed_kind(settings, kind)) settings.failed_kinds.push_back(kind);
  });
}

void AgentControl::authentication_recovered(CliKind kind) {
  // Checked first because an unneeded `change` would raise the generation and invalidate a run
  // each time detection finds the program signed in.
  if (!failed_kind(current_settings(), kind)) return;
  change([&](Settings& settings) { std::erase(settings.failed_kinds, kind); });
}

void AgentControl::account_authentication_failed(const std::string& account_id,
                                                 const DetectedCli& program) {
  DetectedCli copy = program;
  copy.set_status(AuthStatus::unknown);
  copy.message = "Account sign-in needs attention. Open its terminal, check sign-in, then Test.";
  copy.test_error = detection::TestErrorCategory::Authentication;
  {
    const std::lock_guard lock(configuration_mutex_);
    // The store gets the record as the caller passed it, while the account registry below gets the
    // copy marked as failed.
    configuration_.remember_account(account_id, program, false);
  }
  {
    const std::lock_guard lock(accounts_mutex_);
    accounts_.update(account_id, copy);
  }
  change([&](Settings& settings) {
    // Clears the program only if this account is still the one in use. Account and selection stay,
    // so the snapshot asks the user to check this account's sign-in and `may_start` refuses runs
    // meanwhile.
    if (settings.account && settings.account->id == account_id) settings.cli.reset();
  });
}

}  // namespace agent
