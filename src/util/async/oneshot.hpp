#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/async/detail/wait_queue.hpp"

namespace util::async {

// A one-time reply: one sender, one receiver, at most one value.
//   auto [reply, answer] = util::async::Oneshot<Reply>::channel();
// The receiver learns when the sender was destroyed without sending; the sender learns when the
// receiver is gone.
template <typename T>
class Oneshot {
  struct State : detail::WaitQueue {
    std::optional<T> value;    // under `mutex`
    bool sender_done = false;  // sent, or destroyed without sending
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers the value; false (and the value dropped) when the receiver is gone or a value was
    // already sent.
    bool send(T value) {
      if (!state_) return false;
      auto state = std::exchange(state_, nullptr);
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      state->wake_all();
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      return true;
    }

    // True when the receiver is gone, so a reply would be dropped.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      auto state = std::exchange(state_, nullptr);
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      state->wake_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the value: nothing when the sender was destroyed without sending (or the value
    // was already taken). Throws `operation_aborted` when cancelled; a cancelled receive can be
    // repeated. The receiver must stay in place while this waits.
    boost::asio::awaitable<std::optional<T>> receive() {
      if (!state_) co_return std::nullopt;
      auto state = state_;
      co_await detail::WaitQueue::wait_until(state, [&] { return state->sender_done; });
      std::lock_guard lock(state->mutex);
      co_return std::exchange(state->value, std::nullopt);
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      auto state = std::exchange(state_, nullptr);
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace util::async
