#pragma once

// The one browser handoff that may run at a time: its start (proof, loopback listener, URL,
// browser), the listener task, and the way a cancel or a newer sign-in closes it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sign_in/handoff/handoff_error.hpp"
#include "sign_in/handoff/listen.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/async/task.hpp"
#include "util/result.hpp"

namespace sign_in::handoff {

using Outcome = std::expected<AuthorizationGrant, HandoffError>;

// Opens the system browser on a URL; success or a sentence.
using BrowserLauncher = std::function<util::Status(const std::string& url)>;

inline constexpr std::chrono::seconds kHandoffLimit{600};

// What the start phase hands to the wait phase. Destroying it stops the listener task.
class PendingAttempt {
 public:
  PendingAttempt(util::async::Oneshot<Outcome>::Receiver outcome,
                 std::shared_ptr<util::async::Task> listener)
      : outcome_(std::move(outcome)), listener_(std::move(listener)) {}
  PendingAttempt(PendingAttempt&&) noexcept = default;
  PendingAttempt& operator=(PendingAttempt&&) noexcept = default;
  ~PendingAttempt();

  // The outcome of the handoff; Cancelled when the listener task was stopped before it delivered
  // one. Can be awaited once.
  boost::asio::awaitable<Outcome> wait();

 private:
  std::optional<util::async::Oneshot<Outcome>::Receiver> outcome_;
  std::shared_ptr<util::async::Task> listener_;
};

// What a handoff start needs besides the time limit.
struct StartInputs {
  std::string sign_in_url;
  std::string device_name;  // normalized again here
  bool allow_local_http = false;
  BrowserLauncher open_browser;
};

class SignInAttempts {
 public:
  SignInAttempts(util::async::Runtime& runtime, util::async::Clock& clock)
      : runtime_(&runtime), clock_(&clock) {}

  // Closes the previous handoff, then makes the proof, binds the listener on 127.0.0.1, builds the
  // URL, opens the browser and starts the listener task under `limit`. Nothing is recorded and no
  // socket stays open when it fails.
  boost::asio::awaitable<std::expected<PendingAttempt, HandoffError>> start_configured(
      util::async::Clock::duration limit, StartInputs inputs);

  // Stops the recorded handoff and waits until its listener task has ended.
  boost::asio::awaitable<void> cancel();

 private:
  util::async::Runtime* runtime_;
  util::async::Clock* clock_;
  util::async::AsyncMutex mutex_;
  std::shared_ptr<util::async::Task> running_;  // under `mutex_`
};

// Takes the recorded listener task, stops it and waits until it has ended.
boost::asio::awaitable<void> close_previous(std::shared_ptr<util::async::Task>& running);

}  // namespace sign_in::handoff
