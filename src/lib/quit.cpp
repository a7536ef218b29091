/*
 * Takes the application from a close or exit request to its actual exit, or back to normal running
 * if the user declines. Window and run events are held back and turned into one background
 * sequence: sign-in is ended, quotes are dealt with, the core is shut down and the exchange
 * disconnected, then exit is allowed. The atomic flags in QuitState link the event handlers with
 * that sequence, and a mutex guards the task handle.
 */
#include "lib/quit.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lane_b/make/shutdown/agent_shutdown.hpp"
#include "lane_b/make/shutdown/native_dialog.hpp"
#include "platform/shell/alert.hpp"

namespace lib {

QuitSequence::QuitSequence(util::async::Runtime& runtime, util::async::Clock& clock)
    : runtime_(runtime), clock_(clock) {}

QuitSequence::~QuitSequence() { cancel(); }

void QuitSequence::request(QuitParts parts) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous
  // requests only one goes on.
  if (!parts.state || parts.state->quitting.exchange(true)) return;  // one is already running
  if (parts.agent) parts.agent->pause();
  const std::lock_guard lock(mutex_);
  // The task keeps references to the runtime and clock, which must outlive it; the parts are moved
  // into its own frame.
  task_ = runtime_.spawn(sequence(runtime_, clock_, std::move(parts)));
}

void QuitSequence::cancel() {
  const std::lock_guard lock(mutex_);
  task_.cancel();
}

bool QuitSequence::running() const {
  const std::lock_guard lock(mutex_);
  return !task_.finished();
}

boost::asio::awaitable<void> QuitSequence::sequence(util::async::Runtime& runtime,
                                                   util::async::Clock& clock, QuitParts parts) {
  auto& state = *parts.state;
  // Clearing the flag lets a later close request start a new sequence; without it, request would
  // return at once from then on.
  auto stay_open = [&state] { state.quitting.store(false); };
  QuitServices* services = parts.services.get();

  // Sign-in: refuse a completion from now on, end an attempt in progress, and give one that is
  // finishing a bounded time to do so.
  if (services != nullptr) {
    // Refusal comes before cancellation, so a sign-in that completes during the cancel is already
    // covered.
    services->refuse_sign_in();
    co_await services->cancel_sign_in();
    const auto give_up = clock.now() + kSignInWaitLimit;
    while (services->sign_in_busy() && clock.now() < give_up) {
      co_await clock.sleep_for(kSignInPoll);
    }
  }

  // The Make lane's quotes: withdrawn, or left live by the user's explicit choice.
  if (parts.agent && parts.dialog) {
    lane_b::make::shutdown::ShutdownCoordinator coordinator(
        std::make_shared<lane_b::make::shutdown::AgentShutdown>(parts.agent), parts.dialog,
        nullptr, false, clock);
    const auto outcome = co_await std::move(coordinator).run();
    if (!outcome) {
      stay_open();
      co_return;
    }
  }

  if (services != nullptr) {
    co_await shut_down_and_disconnect(runtime, clock, parts.services);

    if (auto warning = services->cleanup_warning()) {
      bool quit_anyway = false;
      // Without a confirm_cleanup callback the answer stays false, so a pending warning keeps the
      // application open.
      if (parts.confirm_cleanup) quit_anyway = co_await parts.confirm_cleanup(*warning);
      if (!quit_anyway) {
        stay_open();
        co_return;
      }
    }
  }

  // Must be set before exit is called: on_run_event would otherwise prevent the exit, and its new
  // request would be dropped because quitting is still true.
  state.exit_allowed.store(true);
  if (parts.exit) parts.exit();
}

boost::asio::awaitable<void> shut_down_and_disconnect(util::async::Runtime& runtime,
                                                      util::async::Clock& clock,
                                                      std::shared_ptr<QuitServices> services) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The services are passed as a parameter, not captured, because the lambda object is gone before
  // the coroutine finishes; the parameter lives in the coroutine's frame.
  util::async::Task step = runtime.spawn(
      [](std::shared_ptr<QuitServices> owner) -> boost::asio::awaitable<void> {
        co_await owner->shutdown();
      }(services));
  co_await (step.wait() || clock.sleep_for(kShutdownLimit));
  // After a timeout this ends the shutdown still pending; disconnecting follows in either case.
  step.cancel();
  co_await services->disconnect();
}

boost::asio::awaitable<bool> confirm_cleanup_quit(platform::shell::AppHandle app,
                                                  std::string warning) {
  platform::shell::AlertSpec alert;
  alert.title = "Device key cleanup pending";
  alert.message = std::move(warning);
  alert.buttons = {"Keep app open", "Quit"};
  alert.default_button = 0;
  const auto pressed = co_await platform::shell::ask(app, std::move(alert));
  // The comparison must match the button label above exactly; no answer counts as keeping the app
  // open.
  co_return pressed && *pressed == "Quit";
}

void request_quit(platform::shell::AppHandle& app, QuitSequence& quit) {
  QuitParts parts;
  parts.state = app.state().try_get<QuitState>();
  if (parts.state == nullptr) return;
  parts.agent = app.state().try_get<agent::AgentControl>();
  parts.services = app.state().try_get<QuitServices>();
  parts.dialog = std::make_shared<lane_b::make::shutdown::NativeDialog>(app);
  // Both callbacks copy the app handle, since they run after this function has returned.
  parts.confirm_cleanup = [app](std::string warning) {
    return confirm_cleanup_quit(app, std::move(warning));
  };
  parts.exit = [app] { app.exit(0); };
  quit.request(std::move(parts));
}

void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent event,
                     platform::shell::Prevention& prevention, QuitSequence& quit) {
  if (event != platform::shell::WindowEvent::CloseRequested) return;
  // The close is held back each time; the window goes away only when the sequence exits the
  // application.
  prevention.prevent();
  request_quit(app, quit);
}

void on_run_event(platform::shell::AppHandle& app, platform::shell::RunEvent event,
                  platform::shell::Prevention& prevention, QuitSequence& quit) {
  switch (event) {
    case platform::shell::RunEvent::ExitRequested: {
      auto state = app.state().try_get<QuitState>();
      // The first exit request is prevented and starts the sequence; the one that follows its
      // approval passes here.
      if (state != nullptr && state->exit_allowed.load()) return;
      prevention.prevent();
      request_quit(app, quit);
      return;
    }
    case platform::shell::RunEvent::Exit:
      std::fputs("Veltrano: clean exit\n", stderr);
      std::fflush(stderr);
      return;
  }
}

}  // namespace lib
