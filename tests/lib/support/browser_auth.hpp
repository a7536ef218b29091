#pragma once

// A sign-in provider whose browser step waits until the test decides it (a key or a sentence), as
// a person in the browser would; `cancel` ends a waiting attempt with the provider's sentence
// unless the test wants the browser to finish anyway. Revocations succeed and are recorded.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_provider.hpp"
#include "util/async/watch.hpp"

namespace lib_test {

class BrowserAuth final : public auth::AuthProvider {
 public:
  bool cancel_ends_attempt = true;

  boost::asio::awaitable<util::Result<keychain::DeviceKey>> sign_in(std::string device_name) override {
    auto changes = gate_.subscribe();
    {
      const std::lock_guard lock(mutex_);
      device_names_.push_back(std::move(device_name));
    }
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (decision_) {
          util::Result<keychain::DeviceKey> out = std::move(*decision_);
          decision_.reset();
          co_return out;
        }
      }
      const bool open = co_await changes.changed();
      if (!open) co_return util::fail("gone");
    }
  }

  boost::asio::awaitable<void> cancel() override {
    {
      const std::lock_guard lock(mutex_);
      ++cancels_;
    }
    if (cancel_ends_attempt) decide(util::fail("Sign-in cancelled."));
    co_return;
  }

  boost::asio::awaitable<util::Status> revoke(keychain::DeviceKey key) override {
    const std::lock_guard lock(mutex_);
    revoked_.push_back(key.key_id.value_or("?"));
    co_return util::Status{};
  }

  // The person in the browser decides.
  void decide(util::Result<keychain::DeviceKey> outcome) {
    {
      const std::lock_guard lock(mutex_);
      decision_ = std::move(outcome);
    }
    gate_.send(gate_.version() + 1);
  }

  // Waits (up to 5 s) until `count` browser steps have started.
  bool wait_for_browser(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (device_names().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> device_names() {
    const std::lock_guard lock(mutex_);
    return device_names_;
  }
  std::vector<std::string> revoked() {
    const std::lock_guard lock(mutex_);
    return revoked_;
  }
  int cancels() {
    const std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::optional<util::Result<keychain::DeviceKey>> decision_;
  std::vector<std::string> device_names_, revoked_;
  int cancels_ = 0;
  util::async::Watch<std::uint64_t> gate_{std::uint64_t{0}};
};

}  // namespace lib_test
