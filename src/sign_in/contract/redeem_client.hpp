#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "sign_in/contract/records.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace sign_in::contract {

// The host of the sign-up web site named when a redemption needs an invite.
inline constexpr std::string_view kSignUpHost = "veltrano.example";

// Why a redemption gave no key.
struct RedeemError {
  enum class Kind {
    InviteRequired,
    SignUpUnavailable,
    InvalidCode,
    CodeExpired,
    CodeReplayed,
    HandoffMismatch,
    SessionExpired,
    RateLimited,
    Failed,
  };
  Kind kind = Kind::Failed;
  std::chrono::milliseconds wait{0};  // RateLimited: how long to wait

  // The sentence the sign-in ends with.
  std::string sentence() const;
};

// The error kind an exchange error record stands for: by `rule` first, then by `code`. A
// "rate_limited" record is RateLimited only with `retry_after_ms` (the caller sets the wait).
RedeemError::Kind classify(const FlatError& error);

// Redeems authorization codes for device keys: POST {base}/auth/desktop/redeem without any
// credential, no redirects, no proxy, 20 s per request, one redemption at a time. A rate-limited
// answer starts a cooldown during which redemptions fail without a request.
class RedeemClient {
 public:
  // The base must be https (or http on 127.0.0.1, localhost or [::1]) with a host and without
  // credentials, query or fragment.
  static util::Result<std::shared_ptr<RedeemClient>> create(
      std::string_view base,
      util::async::Clock& clock = util::async::Clock::steady());

  boost::asio::awaitable<std::expected<RedeemedKey, RedeemError>> redeem(RedeemRequest request);

  const std::string& redeem_url() const { return redeem_url_; }

  RedeemClient(std::string redeem_url, std::shared_ptr<platform::http::Client> client,
               util::async::Clock& clock)
      : redeem_url_(std::move(redeem_url)), client_(std::move(client)), clock_(&clock) {}

 private:
  std::string redeem_url_;
  std::shared_ptr<platform::http::Client> client_;
  util::async::Clock* clock_;
  util::async::AsyncMutex not_before_lock_;
  std::optional<util::async::Clock::time_point> not_before_;  // under `not_before_lock_`
};

}  // namespace sign_in::contract
