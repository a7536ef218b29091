#pragma once

// The exchange snapshot channel as the client and its connection task write it. Every change is
// made under one lock and only while the writer's session is the current one: `disconnect`
// retires the session before it writes its reset, so a task that is still unwinding after its
// abort can never publish over the reset (a connection, sheets or an account after sign-out).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "exchange/exchange_snapshot.hpp"
#include "util/async/watch.hpp"

namespace exchange::real {

class Publisher {
 public:
  explicit Publisher(ExchangeSnapshot initial) : watch_(std::move(initial)) {}

  // A new session: earlier sessions' writes are refused from now on.
  std::uint64_t begin_session() {
    std::lock_guard lock(mutex_);
    return ++session_;
  }

  // Retires every session, then applies `change` as the client's own write.
  void retire(const std::function<void(ExchangeSnapshot&)>& change) {
    std::lock_guard lock(mutex_);
    ++session_;
    write(change);
  }

  // Applies `change` to a copy of the current value and publishes it, unless `session` was
  // retired. False when refused.
  bool publish(std::uint64_t session, const std::function<void(ExchangeSnapshot&)>& change) {
    std::lock_guard lock(mutex_);
    if (session != session_) return false;
    write(change);
    return true;
  }

  // Replaces the value whole, unless `session` was retired.
  bool replace(std::uint64_t session, ExchangeSnapshot value) {
    std::lock_guard lock(mutex_);
    if (session != session_) return false;
    watch_.send(std::move(value));
    return true;
  }

  std::shared_ptr<const ExchangeSnapshot> current() const { return watch_.borrow(); }
  util::async::WatchReceiver<ExchangeSnapshot> subscribe() const { return watch_.subscribe(); }

 private:
  void write(const std::function<void(ExchangeSnapshot&)>& change) {
    ExchangeSnapshot copy = *watch_.borrow();
    change(copy);
    watch_.send(std::move(copy));
  }

  mutable std::mutex mutex_;
  std::uint64_t session_ = 0;
  util::async::Watch<ExchangeSnapshot> watch_;
};

}  // namespace exchange::real
