#pragma once

#include <memory>
#include <string>

#include "auth/auth_provider.hpp"
#include "config/config.hpp"
#include "platform/http/client.hpp"
#include "sign_in/contract/redeem_client.hpp"
#include "sign_in/handoff/attempts.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"
#include "util/async/watch.hpp"

namespace auth_real {

// Opens the URL in the desktop's default browser (GIO), detached. Success when it was launched.
util::Status system_browser(const std::string& url);

// Browser sign-in against the exchange: reachability probes, the PKCE handoff through the system
// browser and the loopback listener, and the redemption of the code for a device key.
class RealAuth final : public auth::AuthProvider {
 public:
  // Checks the configuration and builds the clients; a sentence on failure.
  static util::Result<std::shared_ptr<RealAuth>> create(
      util::async::Runtime& runtime, const config::Config& config,
      sign_in::handoff::BrowserLauncher open_browser,
      util::async::Clock& clock = util::async::Clock::steady());

  boost::asio::awaitable<util::Result<keychain::DeviceKey>> sign_in(std::string device_name) override;
  boost::asio::awaitable<void> cancel() override;
  boost::asio::awaitable<util::Status> revoke(keychain::DeviceKey key) override;

  // What the provider is built from: the clients, the URLs and the browser launcher.
  struct Parts {
    util::async::Runtime* runtime;
    util::async::Clock* clock;
    std::shared_ptr<sign_in::contract::RedeemClient> redeem;
    std::string api_base;  // with exactly one trailing "/"
    std::string sign_in_url;
    std::shared_ptr<platform::http::Client> http_client;  // no redirects, no proxy, 5 s
    sign_in::handoff::BrowserLauncher open_browser;
    bool allow_local_http = false;
  };
  explicit RealAuth(Parts parts);

  const std::string& api_base() const { return parts_.api_base; }

 private:
  boost::asio::awaitable<std::expected<sign_in::handoff::PendingAttempt, std::string>> start_phase(
      std::string device_name);

  Parts parts_;
  sign_in::handoff::SignInAttempts attempts_;
  util::async::Watch<std::uint64_t> cancel_generation_{std::uint64_t{0}};
  std::mutex cancel_mutex_;  // orders the counter's read-and-raise
};

}  // namespace auth_real
