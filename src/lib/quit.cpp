#include "lib/quit.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lib {
namespace {

// The quit task. With no Make lane, sign-in or exchange connection in this build there is nothing
// to withdraw, cancel or disconnect: the sequence allows the exit at once.
boost::asio::awaitable<void> quit_task(platform::shell::AppHandle app,
                                       std::shared_ptr<QuitState> state) {
  state->exit_allowed.store(true);
  app.exit(0);
  co_return;
}

}  // namespace

void request_quit(platform::shell::AppHandle& app, const boost::asio::any_io_executor& executor) {
  auto state = app.state().try_get<QuitState>();
  if (state == nullptr) return;
  if (state->quitting.exchange(true)) return;  // a quit sequence is already running
  boost::asio::co_spawn(executor, quit_task(app, state), boost::asio::detached);
}

void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent event,
                     platform::shell::Prevention& prevention,
                     const boost::asio::any_io_executor& executor) {
  if (event != platform::shell::WindowEvent::CloseRequested) return;
  prevention.prevent();
  request_quit(app, executor);
}

void on_run_event(platform::shell::AppHandle& app, platform::shell::RunEvent event,
                  platform::shell::Prevention& prevention,
                  const boost::asio::any_io_executor& executor) {
  switch (event) {
    case platform::shell::RunEvent::ExitRequested: {
      auto state = app.state().try_get<QuitState>();
      if (state != nullptr && state->exit_allowed.load()) return;
      prevention.prevent();
      request_quit(app, executor);
      return;
    }
    case platform::shell::RunEvent::Exit:
      std::fputs("Veltrano: clean exit\n", stderr);
      std::fflush(stderr);
      return;
  }
}

}  // namespace lib
