#pragma once

// The updater: update checks (one network check a minute at most, whatever the number of
// callers), the version of the update found, and its installation, which takes the Make lane down
// through the shutdown coordinator, stops the sheet lane, disconnects, replaces the executable and
// restarts the program.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "lane_b/make/shutdown/shutdown_coordinator.hpp"
#include "platform/shell/app.hpp"
#include "updater/facility.hpp"
#include "updater/settings.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}
namespace core {
struct LockedCore;
}
namespace lib {
class QuitServices;
}
namespace util::async {
class Runtime;
class TaskGroup;
}  // namespace util::async

namespace updater {

inline constexpr std::string_view kAlreadyInProgress = "An update is already in progress.";
inline constexpr std::string_view kUpdateUnavailable = "Update unavailable";
inline constexpr std::string_view kDownloadFailed =
    "Could not download or verify the update. Try again later.";
inline constexpr std::string_view kInstallFailed =
    "Could not install the update. Maker stopped; quit and reopen the app before resuming.";
inline constexpr std::string_view kFacilityUnavailable = "Veltrano: update check unavailable";
inline constexpr std::string_view kCheckUnavailable =
    "Veltrano: update check unavailable (offline or endpoint not ready)";

inline constexpr std::chrono::seconds kCheckReuse{60};
inline constexpr std::chrono::seconds kCheckLimit{10};
inline constexpr std::chrono::seconds kRequestLimit{60};

// The answer of a check; JSON {"status": …} with "version" for an available release.
struct CheckResult {
  enum class Status { available, current, unavailable, installing };
  Status status = Status::unavailable;
  std::string version;  // when available
  bool operator==(const CheckResult&) const = default;
};
nlohmann::json to_json(const CheckResult& result);

// Serialises checks and remembers the last result and when the last check began.
struct CheckGate {
  util::async::AsyncMutex permit;
  std::optional<CheckResult> last;
  std::optional<util::async::Clock::time_point> began;
};

// The update the last completed check found, with the facility that found it.
struct FoundUpdate {
  Release release;
  std::shared_ptr<Facility> facility;
};

class UpdateState {
 public:
  UpdateState(util::async::Runtime& runtime, UpdaterSettings settings,
              util::async::Clock& clock = util::async::Clock::steady())
      : runtime_(runtime), settings_(std::move(settings)), clock_(clock) {}

  std::optional<FoundUpdate> found() const;
  std::optional<std::string> found_version() const;
  void set_found(std::optional<FoundUpdate> found);

  util::async::Runtime& runtime() { return runtime_; }
  const UpdaterSettings& settings() const { return settings_; }
  util::async::Clock& clock() { return clock_; }

  CheckGate gate;
  std::atomic<bool> installing{false};

 private:
  util::async::Runtime& runtime_;
  UpdaterSettings settings_;
  util::async::Clock& clock_;
  mutable std::mutex found_mutex_;
  std::optional<FoundUpdate> found_;
};

// Whether the section asks for update checks: a public key without "REPLACE_" and https
// endpoints on real hosts.
bool is_configured(const nlohmann::json* section);

// Registers the update state; with a valid configuration also starts one background check, kept
// in `background`.
util::Status register_if_configured(platform::shell::AppHandle& app, util::async::Runtime& runtime,
                                    util::async::TaskGroup& background, UpdaterSettings settings);

// Tells the page the version of a completed check's release, or null.
using EmitUpdate = std::function<void(const std::optional<std::string>&)>;

// One check (see the gate); never fails. `core` may be null.
boost::asio::awaitable<CheckResult> check_for_updates_with(UpdateState& state,
                                                           std::shared_ptr<core::LockedCore> core,
                                                           EmitUpdate emit);
boost::asio::awaitable<CheckResult> check_for_updates(platform::shell::AppHandle app);
std::optional<std::string> available_update(const platform::shell::AppHandle& app);

// What one installation runs with.
struct InstallParts {
  std::shared_ptr<UpdateState> state;
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> agent;
  std::shared_ptr<lib::QuitServices> services;  // the shutdown step and the disconnect
  std::shared_ptr<lane_b::make::shutdown::DialogSink> dialog;
  std::filesystem::path executable;  // the file to replace
  std::function<void()> restart;     // asks the application to restart; does not wait
};

// "install_update": answers nothing or one sentence; after a successful installation the
// application restarts and no answer comes.
boost::asio::awaitable<util::Status> install_update_with(InstallParts parts);
boost::asio::awaitable<util::Status> install_update(platform::shell::AppHandle app);

// The installer the shutdown coordinator calls last: the shutdown step, the disconnect, the
// archive checked again and installed, then the restart.
class VerifiedInstall final : public lane_b::make::shutdown::UpdaterSink {
 public:
  VerifiedInstall(std::shared_ptr<const ArchiveFile> archive, FoundUpdate update,
                  std::shared_ptr<lib::QuitServices> services, std::filesystem::path executable,
                  std::function<void()> restart, util::async::Runtime& runtime,
                  util::async::Clock& clock)
      : archive_(std::move(archive)),
        update_(std::move(update)),
        services_(std::move(services)),
        executable_(std::move(executable)),
        restart_(std::move(restart)),
        runtime_(runtime),
        clock_(clock) {}

  boost::asio::awaitable<util::Status> install_and_restart() override;

 private:
  std::shared_ptr<const ArchiveFile> archive_;
  FoundUpdate update_;
  std::shared_ptr<lib::QuitServices> services_;
  std::filesystem::path executable_;
  std::function<void()> restart_;
  util::async::Runtime& runtime_;
  util::async::Clock& clock_;
};

}  // namespace updater
