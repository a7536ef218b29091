#pragma once

// Before the application quits or installs an update, the Make lane takes its quotes off the
// exchange, or, when that cannot be confirmed, the user knowingly goes on and a withdrawal-pending
// marker is left for the next start.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace lane_b::make::shutdown {

// The lane operations a shutdown uses (the application's are `AgentShutdown`).
class ShutdownOps {
 public:
  virtual ~ShutdownOps() = default;
  virtual void latch() = 0;
  virtual boost::asio::awaitable<util::Status> withdraw() = 0;
  virtual util::Status persist_override() = 0;
  virtual std::optional<std::string> last_expiry() = 0;
  virtual boost::asio::awaitable<util::Status> wait_idle() = 0;
};

// Asks the user whether to go on without a confirmed withdrawal. True only for the explicit
// choice to go on ("Quit anyway" / "Update anyway"); anything else counts as "Retry withdraw".
class DialogSink {
 public:
  virtual ~DialogSink() = default;
  virtual boost::asio::awaitable<bool> decide(bool update, std::string message) = 0;
};

// Installs a verified update and restarts.
class UpdaterSink {
 public:
  virtual ~UpdaterSink() = default;
  virtual boost::asio::awaitable<util::Status> install_and_restart() = 0;
};

// The message of the dialog, with the last known expiry when there is one.
std::string live_quotes_message(const std::optional<std::string>& last_expiry);

// Least time between the start of one failed withdrawal and the start of the next, so that a
// withdrawal that fails at once while no dialog can be shown does not spin.
inline constexpr std::chrono::seconds kRetryPause{1};

// One quit or one update: latch, withdraw until it succeeds or the user goes on anyway, then (for
// an update) wait for the lane to be idle and install.
class ShutdownCoordinator {
 public:
  ShutdownCoordinator(std::shared_ptr<ShutdownOps> ops, std::shared_ptr<DialogSink> dialog,
                      std::shared_ptr<UpdaterSink> updater, bool update,
                      util::async::Clock& clock = util::async::Clock::steady());

  // Success with whether the user went on without a confirmed withdrawal, or the error text.
  // Consumes the coordinator.
  boost::asio::awaitable<util::Result<bool>> run() &&;

 private:
  std::shared_ptr<ShutdownOps> ops_;
  std::shared_ptr<DialogSink> dialog_;
  std::shared_ptr<UpdaterSink> updater_;
  bool update_;
  bool override_used_ = false;
  util::async::Clock* clock_;
};

}  // namespace lane_b::make::shutdown
