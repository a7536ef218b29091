#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>

#include "platform/shell/app.hpp"

namespace lib {

// The record of the quit sequence: whether one is running, and whether the process may now exit.
struct QuitState {
  std::atomic<bool> quitting{false};
  std::atomic<bool> exit_allowed{false};
};

// Starts the quit sequence unless one is running. Never waits: the sequence is a task on the
// runtime (`executor`).
void request_quit(platform::shell::AppHandle& app, const boost::asio::any_io_executor& executor);

// The window-event handler: a close request never closes the window directly; it starts the quit
// sequence.
void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent event,
                     platform::shell::Prevention& prevention,
                     const boost::asio::any_io_executor& executor);

// The run-event handler: an exit request is refused (and starts the quit sequence) until the
// sequence allows exit; the final exit writes the clean-exit line.
void on_run_event(platform::shell::AppHandle& app, platform::shell::RunEvent event,
                  platform::shell::Prevention& prevention,
                  const boost::asio::any_io_executor& executor);

}  // namespace lib
