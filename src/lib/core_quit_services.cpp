/*
 * Adapts the locked core to the steps the quit sequence calls. Only shutdown takes the core's
 * lock; the other steps go through handles copied at construction, so they need not wait for a
 * command that holds the core.
 */
#include "lib/core_quit_services.hpp"

namespace lib {
namespace {

class CoreQuitServices final : public QuitServices {
 public:
  explicit CoreQuitServices(std::shared_ptr<core::LockedCore> shared)
      : shared_(std::move(shared)),
        lifecycle_(shared_->core->lifecycle()),
        auth_(shared_->core->auth()),
        exchange_(shared_->core->exchange()) {}

  void refuse_sign_in() override { lifecycle_->cancel_requested = true; }
  boost::asio::awaitable<void> cancel_sign_in() override { co_await auth_->cancel(); }
  bool sign_in_busy() override { return lifecycle_->busy; }
  boost::asio::awaitable<void> shutdown() override {
    auto guard = co_await shared_->mutex.lock();
    co_await shared_->core->shutdown();
  }
  boost::asio::awaitable<void> disconnect() override { co_await exchange_->disconnect(); }
  std::optional<std::string> cleanup_warning() override { return lifecycle_->cleanup_warning(); }

 private:
  // Must stay the first member: members are initialized in declaration order, and the three
  // handles below are read through it.
  std::shared_ptr<core::LockedCore> shared_;
  std::shared_ptr<core::AuthLifecycle> lifecycle_;
  std::shared_ptr<auth::AuthProvider> auth_;
  std::shared_ptr<exchange::ExchangeClient> exchange_;
};

}  // namespace

std::shared_ptr<QuitServices> quit_services_over(std::shared_ptr<core::LockedCore> shared) {
  return std::make_shared<CoreQuitServices>(std::move(shared));
}

}  // namespace lib
