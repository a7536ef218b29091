#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_control.hpp"
#include "lane_b/make/shutdown/shutdown_coordinator.hpp"
#include "platform/shell/app.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"

namespace lib {

// The record of the quit sequence: whether one is running, and whether the process may now exit.
struct QuitState {
  std::atomic<bool> quitting{false};
  std::atomic<bool> exit_allowed{false};
};

// What the quit sequence needs of the core, of sign-in and of the exchange connection. The setup
// step registers the implementation (under this type) once the core is built; without one there
// is no sign-in to cancel, no sheet lane to stop and no connection to close, and the sequence
// skips those steps.
class QuitServices {
 public:
  virtual ~QuitServices() = default;
  // Sets the quitting flag of the sign-in lifecycle: a sign-in that completes from now on is
  // refused.
  virtual void refuse_sign_in() = 0;
  // Ends the sign-in attempt in progress, if any.
  virtual boost::asio::awaitable<void> cancel_sign_in() = 0;
  // Whether a sign-in is still finishing.
  virtual bool sign_in_busy() = 0;
  // The shutdown step: locks the core and shuts it down (take invalidated, stopped, agent paused,
  // the sheet lane's STOP, disconnect). The caller bounds it by `kShutdownLimit`.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Disconnects the exchange client; its answer is ignored.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // The pending device-key cleanup warning, if any.
  virtual std::optional<std::string> cleanup_warning() = 0;
};

inline constexpr std::chrono::seconds kShutdownLimit{2};
inline constexpr std::chrono::seconds kSignInWaitLimit{28};
inline constexpr std::chrono::milliseconds kSignInPoll{50};

// Runs the shutdown step of `services` as a task of its own on `runtime`, abandoned (cancelled)
// after `kShutdownLimit` on `clock`, then disconnects.
boost::asio::awaitable<void> shut_down_and_disconnect(util::async::Runtime& runtime,
                                                      util::async::Clock& clock,
                                                      std::shared_ptr<QuitServices> services);

// What one quit sequence runs with; `request_quit` gathers them from the shared state.
struct QuitParts {
  std::shared_ptr<QuitState> state;
  std::shared_ptr<agent::AgentControl> agent;                 // absent: nothing to pause
  std::shared_ptr<QuitServices> services;                     // absent: see QuitServices
  std::shared_ptr<lane_b::make::shutdown::DialogSink> dialog;  // asks about live quotes
  // Asks whether to quit despite the pending device-key cleanup; true only for "Quit".
  std::function<boost::asio::awaitable<bool>(std::string warning)> confirm_cleanup;
  // Asks the shell to exit with status 0.
  std::function<void()> exit;
};

// Runs at most one quit sequence at a time, as a task of the runtime that it owns together with
// every task the sequence starts. `cancel` (and the destructor) ends them all.
class QuitSequence {
 public:
  explicit QuitSequence(util::async::Runtime& runtime,
                        util::async::Clock& clock = util::async::Clock::steady());
  QuitSequence(const QuitSequence&) = delete;
  QuitSequence& operator=(const QuitSequence&) = delete;
  ~QuitSequence();

  // Starts the sequence unless one is running: pauses the agent and starts the task. Never waits.
  void request(QuitParts parts);
  void cancel();
  // Whether a sequence task is still running.
  bool running() const;

 private:
  static boost::asio::awaitable<void> sequence(util::async::Runtime& runtime,
                                               util::async::Clock& clock, QuitParts parts);

  util::async::Runtime& runtime_;
  util::async::Clock& clock_;
  mutable std::mutex mutex_;
  util::async::Task task_;
};

// The device-key cleanup dialog: true only when the user chose "Quit".
boost::asio::awaitable<bool> confirm_cleanup_quit(platform::shell::AppHandle app,
                                                  std::string warning);

// Starts the quit sequence for the application unless one is running.
void request_quit(platform::shell::AppHandle& app, QuitSequence& quit);

// The window-event handler: a close request never closes the window directly; it starts the quit
// sequence.
void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent event,
                     platform::shell::Prevention& prevention, QuitSequence& quit);

// The run-event handler: an exit request is refused (and starts the quit sequence) until the
// sequence allows exit; the final exit writes the clean-exit line.
void on_run_event(platform::shell::AppHandle& app, platform::shell::RunEvent event,
                  platform::shell::Prevention& prevention, QuitSequence& quit);

}  // namespace lib
