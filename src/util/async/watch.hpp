#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "util/async/detail/wait_queue.hpp"

namespace util::async {

template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState : WaitQueue {
  std::shared_ptr<const T> value;  // under `mutex`
  std::uint64_t version = 0;       // raised by every send
  bool closed = false;             // the Watch was destroyed
};

}  // namespace detail

// A latest-value channel: one owner sends, any number of receivers read the newest value. A send
// replaces the value and wakes every waiting receiver; it never waits for them. A receiver that is
// slow sees only the latest value, never the ones in between. Values are shared immutable
// snapshots.
template <typename T>
class Watch {
 public:
  using Receiver = WatchReceiver<T>;

  explicit Watch(T initial) : Watch(std::make_shared<const T>(std::move(initial))) {}
  explicit Watch(std::shared_ptr<const T> initial)
      : state_(std::make_shared<detail::WatchState<T>>()) {
    state_->value = std::move(initial);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // A moved-from Watch may only be destroyed or assigned to.
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Receivers waiting for a change learn that no more will come.
  ~Watch() { close(); }

  void send(T value) { send(std::make_shared<const T>(std::move(value))); }
  void send(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> previous;  // released outside the lock
    std::lock_guard lock(state_->mutex);
    previous = std::exchange(state_->value, std::move(value));
    ++state_->version;
    state_->wake_all();
  }

  // Wakes every receiver as a send does, keeping the current value: a receiver cannot see an older
  // value come back because a newer one was sent meanwhile.
  void notify() {
    std::lock_guard lock(state_->mutex);
    ++state_->version;
    state_->wake_all();
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The number of values sent so far.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// One reader of a Watch. Copies read independently; each remembers the version it has seen. A
// receiver may outlive its Watch and still reads the last value.
template <typename T>
class WatchReceiver {
 public:
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, now counted as seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // The number of values sent so far, seen or not.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // True when a value was sent since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True once the Watch is gone: no value will follow the current one.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits until a value not yet seen is there and marks it seen: true. False when the Watch was
  // destroyed and every value was already seen. Throws `operation_aborted` when cancelled. The
  // receiver must stay in place while this waits.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    co_await detail::WaitQueue::wait_until(
        state, [&] { return state->version != seen_ || state->closed; });
    std::lock_guard lock(state->mutex);
    if (state->version == seen_) co_return false;
    seen_ = state->version;
    co_return true;
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

}  // namespace util::async
