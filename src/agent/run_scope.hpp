#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "util/async/oneshot.hpp"
#include "util/async/watch.hpp"
#include "util/result.hpp"

namespace agent::run_scope {

inline constexpr std::string_view kRunEnded = "Agent run has ended";

// What the copies of one scope share. `active` turns false once, under `mutex`; `cancel` then
// turns true. A wrapped step is resumed only with `mutex` held and `active` seen true.
class State {
 public:
  State() : cancel_(false) {}

  // Also answers from inside a wrapped step of this scope, whose resumption holds the mutex (and
  // so keeps `active` from changing).
  bool is_active() const {
    if (polling_ == this) return active_;
    std::lock_guard lock(mutex_);
    return active_;
  }

  void revoke() {
    {
      std::lock_guard lock(mutex_);
      active_ = false;
    }
    cancel_.send(true);
  }

  util::async::Watch<bool>::Receiver subscribe() const { return cancel_.subscribe(); }

  // Runs one resumption of a wrapped step while the scope is active, holding the mutex; drops it
  // otherwise (which destroys the step). A resumption made inline from inside a poll of this
  // same scope runs at once.
  template <typename F>
  void poll(F& resume) {
    if (polling_ == this) {
      resume();
      return;
    }
    std::unique_lock lock(mutex_);
    if (!active_) return;
    polling_ = this;
    struct Reset {
      ~Reset() { polling_ = nullptr; }
    } reset;
    resume();
  }

 private:
  static inline thread_local const State* polling_ = nullptr;
  mutable std::mutex mutex_;
  bool active_ = true;
  util::async::Watch<bool> cancel_;
};

// An executor that resumes work only while its scope is active: every handler it runs goes
// through `State::poll`. Properties are those of the executor it wraps.
template <typename Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  template <typename Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <typename Property>
  auto require(const Property& p) const
      -> ScopedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), state_};
  }
  template <typename Property>
  auto prefer(const Property& p) const
      -> ScopedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), state_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute([state = state_, f = std::forward<F>(f)]() mutable { state->poll(f); });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename>
  friend class ScopedExecutor;
  Inner inner_;
  std::shared_ptr<State> state_;
};

// The revocable token of one piece of agent work. Copies share one state. Revoking wakes every
// waiter at once, and once `revoke` has returned no step wrapped by `while_active` is running or
// will run again.
class RunScope {
 public:
  explicit RunScope(std::uint64_t generation)
      : state_(std::make_shared<State>()), generation(generation) {}

  // Idempotent. Waits while a wrapped step is being resumed; must not be called from inside one.
  void revoke() const { state_->revoke(); }
  bool is_active() const { return state_->is_active(); }

  // Completes once the scope is revoked (at once when it already is).
  boost::asio::awaitable<void> cancelled() const {
    auto receiver = state_->subscribe();
    for (;;) {
      if (*receiver.borrow_and_update()) co_return;
      const bool open = co_await receiver.changed();
      if (!open) co_return;
    }
  }

  // Runs `step` while the scope is active: its own result when it completes first, the error
  // "Agent run has ended" when the scope is revoked first (or already was; then the step never
  // starts). Each resumption of the step happens under the scope's mutex after a check that it is
  // still active; a step that is abandoned is destroyed. Revocation wins a tie.
  template <typename T>
  boost::asio::awaitable<util::Result<T>> while_active(
      boost::asio::awaitable<util::Result<T>> step) const {
    if (!is_active()) co_return util::fail(std::string(kRunEnded));
    auto executor = co_await boost::asio::this_coro::executor;
    auto race = std::make_shared<Race<T>>();
    auto [sender, receiver] = util::async::Oneshot<util::Result<T>>::channel();
    race->sender.emplace(std::move(sender));
    struct Stop {
      std::shared_ptr<Race<T>> race;
      ~Stop() {
        race->step_signal.emit(boost::asio::cancellation_type::terminal);
        race->wait_signal.emit(boost::asio::cancellation_type::terminal);
      }
    } stop{race};

    boost::asio::co_spawn(executor, wait_for_cancel(*this, race),
                          boost::asio::bind_cancellation_slot(race->wait_signal.slot(),
                                                              boost::asio::detached));
    boost::asio::co_spawn(ScopedExecutor<boost::asio::any_io_executor>(executor, state_),
                          run_step(std::move(step), race),
                          boost::asio::bind_cancellation_slot(race->step_signal.slot(),
                                                              boost::asio::detached));
    auto result = co_await receiver.receive();
    if (race->error) std::rethrow_exception(race->error);
    if (!result) co_return util::fail(std::string(kRunEnded));
    co_return std::move(*result);
  }

 private:
  template <typename T>
  struct Race {
    std::mutex mutex;
    std::optional<typename util::async::Oneshot<util::Result<T>>::Sender> sender;
    boost::asio::cancellation_signal step_signal;
    boost::asio::cancellation_signal wait_signal;
    std::exception_ptr error;  // what the step threw, set before `settle`

    void settle(util::Result<T> result) {
      std::optional<typename util::async::Oneshot<util::Result<T>>::Sender> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(sender);
      }
      if (taken) taken->send(std::move(result));
    }
  };

  template <typename T>
  static boost::asio::awaitable<void> wait_for_cancel(RunScope scope,
                                                      std::shared_ptr<Race<T>> race) {
    co_await scope.cancelled();
    race->settle(util::fail(std::string(kRunEnded)));
  }

  template <typename T>
  static boost::asio::awaitable<void> run_step(boost::asio::awaitable<util::Result<T>> step,
                                               std::shared_ptr<Race<T>> race) {
    std::optional<util::Result<T>> result;
    try {
      result.emplace(co_await std::move(step));
    } catch (...) {
      race->error = std::current_exception();
      result.emplace(util::fail(std::string(kRunEnded)));
    }
    race->settle(std::move(*result));
  }

  std::shared_ptr<State> state_;

 public:
  // Set by the owner (the settings generation of a sheet run, a job pool's generation); never
  // read by the scope itself.
  std::uint64_t generation;
};

}  // namespace agent::run_scope
