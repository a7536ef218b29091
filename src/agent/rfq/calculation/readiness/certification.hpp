#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/rfq/calculation/error.hpp"
#include "util/async/clock.hpp"
#include "util/async/watch.hpp"

namespace agent::rfq::calculation::readiness {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kNotChecked = "notChecked";
inline constexpr std::string_view kInconclusive = "inconclusive";
inline constexpr std::string_view kUnavailable = "unavailable";

// A failure is returned unchanged to every caller for this long after it happened.
inline constexpr std::chrono::seconds kRetryAfter{30};

namespace detail {
// Starts `task` on `executor`, owned by nobody.
void detach(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
// Runs `wait` until it completes (true) or `deadline` passes on `clock` (false; `wait` is then
// abandoned).
boost::asio::awaitable<bool> finished_by(boost::asio::awaitable<void> wait,
                                         util::async::Clock::time_point deadline,
                                         util::async::Clock& clock);
}  // namespace detail

// The process's one readiness certification of the calculation engine: at most one check at a
// time, joined by every caller; a certified engine kept while `is_valid` holds; a failure
// returned for 30 s before a new check may start. The lock is held only for bookkeeping.
template <typename E>
class Certification : public std::enable_shared_from_this<Certification<E>> {
 public:
  using Shared = std::shared_ptr<const E>;
  using Outcome = std::expected<Shared, Error>;
  using Check = std::function<boost::asio::awaitable<Outcome>()>;
  using Validity = std::function<bool(const E&)>;
  using Channel = util::async::Watch<std::optional<Outcome>>;

  explicit Certification(Validity is_valid,
                         util::async::Clock& clock = util::async::Clock::steady())
      : is_valid_(std::move(is_valid)), clock_(clock) {}

  // A certified engine, or the error of the current or recent check; `check` runs only when a
  // new check is needed. Waits at most until `deadline` (then `Unavailable`); a caller that gives
  // up does not stop the check.
  boost::asio::awaitable<Outcome> ensure(util::async::Clock::time_point deadline, Check check) {
    if (clock_.now() >= deadline) co_return std::unexpected(Error::Unavailable);
    std::optional<typename Channel::Receiver> receiver;
    {
      std::unique_lock lock(mutex_);
      if (in_flight_ && in_flight_->is_closed() && !*in_flight_->borrow()) {
        in_flight_.reset();
        failure_ = Failure{clock_.now(), Error::Unavailable};
      }
      if (certified_) {
        if (is_valid_(*certified_)) co_return certified_;
        certified_.reset();
      }
      if (in_flight_) {
        receiver = *in_flight_;
      } else if (failure_ && std::chrono::duration_cast<std::chrono::seconds>(
                                 clock_.now() - failure_->at) < kRetryAfter) {
        co_return std::unexpected(failure_->error);
      } else {
        auto channel = std::make_shared<Channel>(std::nullopt);
        in_flight_ = channel->subscribe();
        receiver = *in_flight_;
        lock.unlock();
        detail::detach(co_await boost::asio::this_coro::executor,
                       run_check(this->shared_from_this(), std::move(channel), std::move(check)));
      }
    }
    const bool settled = co_await detail::finished_by(wait_result(*receiver), deadline, clock_);
    if (!settled) co_return std::unexpected(Error::Unavailable);
    const auto result = receiver->borrow();
    if (!*result) co_return std::unexpected(Error::Unavailable);
    co_return **result;
  }

  // "ready", "checking", "notChecked", "inconclusive" or "unavailable".
  std::string_view status() const {
    std::lock_guard lock(mutex_);
    return status_locked();
  }

  // The recorded failure's message, only while the status is neither "ready" nor "checking".
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    const auto status = status_locked();
    if (status == kReady || status == kChecking || !failure_) return std::nullopt;
    return std::string(message(failure_->error));
  }

 private:
  struct Failure {
    util::async::Clock::time_point at;
    Error error;
  };

  std::string_view status_locked() const {
    if (certified_ && is_valid_(*certified_)) return kReady;
    if (in_flight_ && !(in_flight_->is_closed() && !*in_flight_->borrow())) return kChecking;
    if (!failure_) return kNotChecked;
    return failure_->error == Error::Inconclusive ? kInconclusive : kUnavailable;
  }

  static boost::asio::awaitable<void> wait_result(typename Channel::Receiver receiver) {
    for (;;) {
      if (*receiver.borrow()) break;
      const bool more = co_await receiver.changed();
      if (!more) break;
    }
  }

  static boost::asio::awaitable<Outcome> guarded(Check check) {
    try {
      co_return co_await check();
    } catch (...) {
      co_return std::unexpected(Error::Unavailable);
    }
  }

  static boost::asio::awaitable<void> run_check(std::shared_ptr<Certification> self,
                                                std::shared_ptr<Channel> channel, Check check) {
    Outcome outcome = co_await guarded(std::move(check));
    {
      std::lock_guard lock(self->mutex_);
      if (outcome) {
        self->certified_ = *outcome;
        self->failure_.reset();
      } else {
        self->certified_.reset();
        self->failure_ = Failure{self->clock_.now(), outcome.error()};
      }
      self->in_flight_.reset();
    }
    channel->send(std::optional<Outcome>(std::move(outcome)));
  }

  Validity is_valid_;
  util::async::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;                         // under `mutex_`
  Shared certified_;                                       // under `mutex_`
  std::optional<typename Channel::Receiver> in_flight_;    // under `mutex_`
};

}  // namespace agent::rfq::calculation::readiness
