/*
 * Drives one quit or update: pause once, then repeat withdraw and ask until either ends the loop,
 * and install only after that. The quotes' fate is settled before the updater is touched, and an
 * error from recording the override, waiting for idle or installing ends the run at once.
 */
#include "lane_b/make/shutdown/shutdown_coordinator.hpp"

namespace lane_b::make::shutdown {

std::string live_quotes_message(const std::optional<std::string>& last_expiry) {
  std::string message =
      "Your quotes may still be live on the exchange. They expire by themselves when each quote's "
      "validity or the request window ends (at most 10 minutes).";
  if (last_expiry) message += "\nLast known expiry: " + *last_expiry;
  return message;
}

ShutdownCoordinator::ShutdownCoordinator(std::shared_ptr<ShutdownOps> ops,
                                         std::shared_ptr<DialogSink> dialog,
                                         std::shared_ptr<UpdaterSink> updater, bool update,
                                         util::async::Clock& clock)
    : ops_(std::move(ops)),
      dialog_(std::move(dialog)),
      updater_(std::move(updater)),
      update_(update),
      clock_(&clock) {}

boost::asio::awaitable<util::Result<bool>> ShutdownCoordinator::run() && {
  ops_->latch();
  for (;;) {
    const auto attempt_started = clock_->now();
    const util::Status withdrawn = co_await ops_->withdraw();
    if (withdrawn) break;
    // The withdrawal's own error is never shown; the user sees what it means for the quotes.
    const bool go_on = co_await dialog_->decide(update_, live_quotes_message(ops_->last_expiry()));
    if (go_on) {
      // The marker must be recorded before going on; if that fails, the run stops with the error
      // and nothing is installed.
      if (auto persisted = ops_->persist_override(); !persisted) {
        co_return std::unexpected(persisted.error());
      }
      override_used_ = true;
      break;
    }
    // Measured from the attempt's start: a failure answered after 0.2 s waits 0.8 s more, one
    // answered after 5 s retries at once.
    co_await clock_->sleep_until(attempt_started + kRetryPause);
  }
  // A null updater means nothing to install; `update_` only chooses the dialog's wording.
  if (!updater_) co_return override_used_;
  if (auto idle = co_await ops_->wait_idle(); !idle) co_return std::unexpected(idle.error());
  if (auto installed = co_await updater_->install_and_restart(); !installed) {
    co_return std::unexpected(installed.error());
  }
  co_return override_used_;
}

}  // namespace lane_b::make::shutdown
