/*
 * Runs update checks and installations over one shared `UpdateState`. A check waits for the gate's
 * permit, asks the facility under a time limit and stores the release it finds; an installation
 * needs that stored release, downloads it, stops the maker and hands a `VerifiedInstall` to the
 * shutdown coordinator. The `installing` flag links the two: checks that see it set answer
 * `installing`. `gate.last` and `gate.began` are used only with the permit held, the found update
 * only under its mutex. The `_with` functions do the work on parts that their namesakes fetch from
 * the application.
 */
#include "updater/updater.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "lane_b/make/shutdown/agent_shutdown.hpp"
#include "lane_b/make/shutdown/native_dialog.hpp"
#include "lib/quit.hpp"
#include "updater/launch.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task_group.hpp"
#include "util/url/url.hpp"

namespace updater {
namespace {

void write_line(std::string_view line) {
  // The precision bounds the read, since a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

CheckResult installing() { return CheckResult{CheckResult::Status::installing, {}}; }
CheckResult unavailable() { return CheckResult{CheckResult::Status::unavailable, {}}; }

// The update check proper, run while the gate's permit is held.
boost::asio::awaitable<CheckResult> check_holding_permit(UpdateState& state, const EmitUpdate& emit) {
  using namespace boost::asio::experimental::awaitable_operators;
  CheckGate& gate = state.gate;
  if (state.installing.load()) co_return installing();
  const auto now = state.clock().now();
  // Measured from the start of the previous check: if that began at 0 s, a call at 59 s gets the
  // remembered answer and one at 60 s checks again. Without a remembered answer the reply is
  // `unavailable`.
  if (gate.began && now - *gate.began < kCheckReuse) co_return gate.last.value_or(unavailable());
  // Set before anything can fail, so failed checks also count towards the interval and are not
  // retried at once.
  gate.began = now;

  const UpdaterSettings& settings = state.settings();
  if (!is_configured(settings.section.get())) co_return unavailable();
  auto facility = Facility::create(
      state.runtime(), *settings.section,
      FacilityOptions{.request_limit = kRequestLimit,
                      .extra_trust_anchor_pem = settings.extra_trust_anchor_pem});
  if (!facility) {
    write_line(kFacilityUnavailable);
    co_return unavailable();
  }
  // Whichever finishes first wins and the other is cancelled. Index 0 is the facility's answer and
  // index 1 the timer, so the index must be tested before `std::get<0>`.
  auto checked = co_await ((*facility)->check() || state.clock().sleep_for(kCheckLimit));
  if (checked.index() != 0 || !std::get<0>(checked)) {
    // The stored update is left alone on failure, so a release found by an earlier check can still
    // be installed.
    write_line(kCheckUnavailable);
    co_return unavailable();
  }
  std::optional<Release>& release = *std::get<0>(checked);
  if (!release) {
    // The facility answered that there is no newer release to offer, so an update stored earlier
    // is withdrawn.
    state.set_found(std::nullopt);
    if (emit) emit(std::nullopt);
    co_return CheckResult{CheckResult::Status::current, {}};
  }
  // An installation may have started during the network wait; the stored update is then not
  // replaced.
  if (state.installing.load()) co_return installing();
  // Copied first, because the release is moved into the stored update on the next line.
  const std::string version = release->version;
  state.set_found(FoundUpdate{std::move(*release), *facility});
  if (emit) emit(version);
  co_return CheckResult{CheckResult::Status::available, version};
}

// Leaves the installing flag clear when the installation answers.
struct ClearInstalling {
  std::atomic<bool>& flag;
  ~ClearInstalling() { flag.store(false); }
};

}  // namespace

nlohmann::json to_json(const CheckResult& result) {
  switch (result.status) {
    case CheckResult::Status::available:
      return nlohmann::json{{"status", "available"}, {"version", result.version}};
    case CheckResult::Status::current: return nlohmann::json{{"status", "current"}};
    case CheckResult::Status::unavailable: return nlohmann::json{{"status", "unavailable"}};
    case CheckResult::Status::installing: return nlohmann::json{{"status", "installing"}};
  }
  // Reached only if `status` holds a value outside the enumeration.
  return nlohmann::json{{"status", "unavailable"}};
}

// Returns a copy, whose shared facility stays alive even if a later check replaces the stored
// update.
std::optional<FoundUpdate> UpdateState::found() const {
  const std::lock_guard lock(found_mutex_);
  return found_;
}

std::optional<std::string> UpdateState::found_version() const {
  const std::lock_guard lock(found_mutex_);
  if (!found_) return std::nullopt;
  return found_->release.version;
}

void UpdateState::set_found(std::optional<FoundUpdate> found) {
  const std::lock_guard lock(found_mutex_);
  found_ = std::move(found);
}

// Each endpoint has to pass; one bad entry turns updates off. A blank key fails, as does a host
// such as "updates.invalid", while "myinvalid" passes because the suffix test includes the dot.
bool is_configured(const nlohmann::json* section) {
  if (section == nullptr || section->is_null()) return false;
  if (!section->is_object()) return false;
  auto pubkey = section->find("pubkey");
  if (pubkey == section->end() || !pubkey->is_string()) return false;
  const std::string& key = pubkey->get_ref<const std::string&>();
  if (key.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return false;
  if (key.find("REPLACE_") != std::string::npos) return false;
  auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty()) return false;
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return false;
    auto url = util::url::Url::parse(endpoint.get<std::string>());
    if (!url || url->scheme() != "https" || !url->host() || url->host()->empty()) return false;
    const std::string& host = *url->host();
    if (host == "invalid" || host.ends_with(".invalid")) return false;
  }
  return true;
}

util::Status register_if_configured(platform::shell::AppHandle& app, util::async::Runtime& runtime,
                                    util::async::TaskGroup& background, UpdaterSettings settings) {
  // Registered even without a valid configuration, so that later calls find a state and answer
  // `unavailable`.
  auto state = std::make_shared<UpdateState>(runtime, std::move(settings));
  app.state().manage(state);
  // The coroutine below takes `app` as a parameter, not a capture: parameters are kept in the
  // coroutine's frame, while the lambda object is gone once the statement ends.
  if (!is_configured(state->settings().section.get())) return {};
  // The background check's result is dropped; the gate remembers it.
  background.add(runtime.spawn(
      [](platform::shell::AppHandle app) -> boost::asio::awaitable<void> {
        (void)co_await check_for_updates(std::move(app));
      }(app)));
  return {};
}

boost::asio::awaitable<CheckResult> check_for_updates_with(UpdateState& state,
                                                           std::shared_ptr<core::LockedCore> core,
                                                           EmitUpdate emit) {
  if (core) {
    // The guard ends with this block, so the core is not locked during the network check.
    auto guard = co_await core->mutex.lock();
    if (core->core->update_in_progress()) co_return installing();
  }
  if (state.installing.load()) co_return installing();
  // Callers arriving together queue here. The first does the check; the next ones then find a
  // recent `began` and reuse its answer. The permit is held to the end of the function, which
  // covers the write to `gate.last`.
  auto permit = co_await state.gate.permit.lock();
  CheckResult result = co_await check_holding_permit(state, emit);
  if (state.installing.load()) co_return installing();
  // `installing` is a passing state. Remembering it would repeat it to callers after the
  // installation had failed.
  if (result.status != CheckResult::Status::installing) state.gate.last = result;
  co_return result;
}

boost::asio::awaitable<CheckResult> check_for_updates(platform::shell::AppHandle app) {
  auto state = app.state().try_get<UpdateState>();
  if (!state) co_return unavailable();
  // Named locals as arguments: GCC 12 destroys twice a lambda made in the awaiting statement.
  std::shared_ptr<core::LockedCore> core = app.state().try_get<core::LockedCore>();
  EmitUpdate emit = [app](const std::optional<std::string>& version) {
    // The page may be gone; the check's result stands anyway.
    (void)app.emit("update-available", version ? nlohmann::json(*version) : nlohmann::json());
  };
  CheckResult result = co_await check_for_updates_with(*state, std::move(core), std::move(emit));
  co_return result;
}

// Starts no check; it only reads what the last one stored. A missing state and no update found
// look the same to the caller.
std::optional<std::string> available_update(const platform::shell::AppHandle& app) {
  auto state = app.state().try_get<UpdateState>();
  if (!state) return std::nullopt;
  return state->found_version();
}

boost::asio::awaitable<util::Status> install_update_with(InstallParts parts) {
  UpdateState& state = *parts.state;
  // The exchange tests and sets in one step, so of two simultaneous calls only one goes on. The
  // loser returns before `clear` exists and so cannot reset the winner's flag.
  if (state.installing.exchange(true)) co_return util::fail(std::string(kAlreadyInProgress));
  const ClearInstalling clear{state.installing};

  if (parts.core) {
    auto guard = co_await parts.core->mutex.lock();
    if (parts.core->core->update_in_progress()) {
      co_return util::fail(std::string(core::kUpdateInProgress));
    }
  }
  // Works on its own copy, so the release downloaded and the one installed are the same whatever
  // is stored meanwhile.
  std::optional<FoundUpdate> update = state.found();
  if (!update) co_return util::fail(std::string(kUpdateUnavailable));

  // Downloaded, checked and unpacked once before anything is stopped.
  auto archive = co_await update->facility->download(update->release);
  if (!archive) co_return util::fail(std::string(kDownloadFailed));

  if (parts.agent) parts.agent->pause();
  // The core was unlocked during the download, so its state may have changed since the first test;
  // starting the installation is decided under the lock again.
  if (parts.core) {
    auto guard = co_await parts.core->mutex.lock();
    if (auto begun = parts.core->core->begin_update_installation(); !begun) co_return begun;
  }
  // From here on the maker stays stopped and the installation flag stays set, also on failure.
  if (parts.agent) {
    parts.agent->pause();
    parts.agent->set_enabled(false);
  }

  auto installer = std::make_shared<VerifiedInstall>(
      std::move(*archive), std::move(*update), parts.services, parts.executable,
      std::move(parts.restart), state.runtime(), state.clock());
  // Without an agent control the coordinator drives one with no Make lane attached.
  auto ops = std::make_shared<lane_b::make::shutdown::AgentShutdown>(
      parts.agent ? parts.agent : agent::AgentControl::create());
  lane_b::make::shutdown::ShutdownCoordinator coordinator(std::move(ops), parts.dialog,
                                                          std::move(installer), true, state.clock());
  // After a successful installation this does not return, so `clear` does not run and checks keep
  // answering `installing` until the program ends.
  auto outcome = co_await std::move(coordinator).run();
  if (!outcome) co_return util::fail(outcome.error());
  co_return util::Status{};
}

boost::asio::awaitable<util::Status> install_update(platform::shell::AppHandle app) {
  // Only the state is required. The core, the agent and the services may be null, and the steps
  // that use them test for that.
  InstallParts parts;
  parts.state = app.state().try_get<UpdateState>();
  if (!parts.state) co_return util::fail(std::string(kUpdateUnavailable));
  parts.core = app.state().try_get<core::LockedCore>();
  parts.agent = app.state().try_get<agent::AgentControl>();
  parts.services = app.state().try_get<lib::QuitServices>();
  parts.dialog = std::make_shared<lane_b::make::shutdown::NativeDialog>(app);
  parts.executable = recorded_launch().executable;
  parts.restart = [app] { app.restart(); };
  co_return co_await install_update_with(std::move(parts));
}

boost::asio::awaitable<util::Status> VerifiedInstall::install_and_restart() {
  // Comes before the executable is replaced, so a failure further down leaves the program
  // disconnected.
  if (services_) co_await lib::shut_down_and_disconnect(runtime_, clock_, services_);
  if (executable_.empty()) co_return util::fail(std::string(kInstallFailed));
  std::shared_ptr<const ArchiveFile> archive = archive_;
  std::filesystem::path executable = executable_;
  auto installed =
      co_await update_.facility->install(update_.release, std::move(archive), std::move(executable));
  if (!installed) co_return util::fail(std::string(kInstallFailed));
  // The callback only asks for the restart and returns, which is why the coroutine has to wait
  // below instead of reporting success.
  if (restart_) restart_();
  // The application is restarting: this never answers; the runtime's end cancels it.
  for (;;) co_await clock_.sleep_for(std::chrono::hours(24));
}

}  // namespace updater
