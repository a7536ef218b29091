/*
 * Trades an authorization code for a device key with a single POST and turns each failure into a
 * RedeemError. create() checks the base address and fixes the URL once; redeem() sends the
 * request, decodes the answer and passes an error record through classify(), and sentence() words
 * the result for the user. The cooldown instant is shared by all redemptions of a client, and its
 * lock is held for a whole redemption, so a second caller waits and then sees any cooldown the
 * first one started.
 */
#include "sign_in/contract/redeem_client.hpp"

#include "util/json/json.hpp"
#include "util/json/wipe.hpp"
#include "util/url/url.hpp"

namespace sign_in::contract {
namespace {

// The most bytes of an answer that are read, for successes and errors alike.
constexpr std::size_t kMaxBody = 16384;
constexpr std::chrono::seconds kRequestLimit{20};

// The default RedeemError has the kind Failed.
std::expected<RedeemedKey, RedeemError> failed() { return std::unexpected(RedeemError{}); }

std::expected<RedeemedKey, RedeemError> rate_limited(std::chrono::milliseconds wait) {
  return std::unexpected(RedeemError{RedeemError::Kind::RateLimited, wait});
}

}  // namespace

std::string RedeemError::sentence() const {
  switch (kind) {
    case Kind::InviteRequired:
      return "Sign up on " + std::string(kSignUpHost) + " with your invite code first";
    case Kind::SignUpUnavailable: return "Sign-up is temporarily unavailable. Try again in a moment.";
    case Kind::InvalidCode: return "The sign-in code is invalid. Restart sign-in.";
    case Kind::CodeExpired: return "The sign-in code expired. Restart sign-in.";
    case Kind::CodeReplayed:
      return "The code was already used. Restart sign-in; check device keys in the web account menu.";
    case Kind::HandoffMismatch: return "The sign-in handoff did not match this app. Restart sign-in.";
    case Kind::SessionExpired:
      return "Your browser session expired. Restart sign-in and sign in in your browser.";
    case Kind::RateLimited: {
      const auto ms = static_cast<std::uint64_t>(wait.count() < 0 ? 0 : wait.count());
      // Rounds up past the real wait, so the user is not told to come back too early: 1500 ms
      // gives 2 seconds, 2000 ms gives 3 and 0 ms gives 1.
      return "Sign-in rate limited. Wait " + std::to_string(ms / 1000 + 1) +
             " seconds, then restart sign-in.";
    }
    // Leaves the switch for the general sentence below it.
    case Kind::Failed: break;
  }
  return "Could not finish sign-in. Restart sign-in; if a key was created, revoke it in the web "
         "account menu.";
}

RedeemError::Kind classify(const FlatError& error) {
  using Kind = RedeemError::Kind;
  // A rule not listed here does not end the search; the record is then judged by its code.
  if (error.rule) {
    const auto& rule = *error.rule;
    if (rule == "invite_used" || rule == "invite_invalid" || rule == "invite_required") {
      return Kind::InviteRequired;
    }
    if (rule == "invite_unavailable") return Kind::SignUpUnavailable;
  }
  const auto& code = error.code;
  if (code == "invalid_code") return Kind::InvalidCode;
  if (code == "code_expired") return Kind::CodeExpired;
  if (code == "code_replayed") return Kind::CodeReplayed;
  if (code == "pkce_mismatch" || code == "validation") return Kind::HandoffMismatch;
  if (code == "session_expired") return Kind::SessionExpired;
  // Without a wait there is nothing to build a cooldown from, so such a record ends as Failed.
  // redeem() relies on this when it dereferences retry_after_ms.
  if (code == "rate_limited" && error.retry_after_ms) return Kind::RateLimited;
  return Kind::Failed;
}

util::Result<std::shared_ptr<RedeemClient>> RedeemClient::create(std::string_view base,
                                                                 util::async::Clock& clock) {
  auto url = util::url::Url::parse(base);
  if (!url) return util::fail("Invalid auth URL");
  const auto& host = url->host();
  // Plain http is accepted for these three spellings only; an IPv6 host is compared with its
  // brackets.
  const bool loopback = host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
  if (!(url->scheme() == "https" || (url->scheme() == "http" && loopback))) {
    return util::fail("Invalid auth URL");
  }
  if (!host || host->empty() || !url->username().empty() || !url->password().empty() ||
      url->query() || url->fragment()) {
    return util::fail("Invalid auth URL");
  }
  // Trailing slashes go first, so that a base path of "/x/" gives "/x/auth/desktop/redeem" without
  // a doubled slash.
  std::string text = url->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto redeem_url = util::url::Url::parse(text + "/auth/desktop/redeem");
  if (!redeem_url) return util::fail("Invalid auth URL");
  platform::http::ClientOptions options;
  options.timeout = kRequestLimit;
  options.use_proxy = false;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) return util::fail("Invalid auth URL");
  return std::make_shared<RedeemClient>(redeem_url->href(), std::move(*client), clock);
}

boost::asio::awaitable<std::expected<RedeemedKey, RedeemError>> RedeemClient::redeem(
    RedeemRequest request) {
  auto guard = co_await not_before_lock_.lock();
  // Read once the lock is held, so time spent queueing behind another redemption counts towards
  // its cooldown. A cooldown set further down is measured from this same instant.
  const auto now = clock_->now();
  // The last instant of the cooldown still refuses, with a wait of 0 ms that sentence() words as 1
  // second.
  if (not_before_ && *not_before_ >= now) {
    co_return rate_limited(std::chrono::duration_cast<std::chrono::milliseconds>(*not_before_ - now));
  }

  platform::http::Request post(platform::http::Method::post, redeem_url_);
  {
    util::SecretBuffer body = util::json::to_secret_text(request);
    post.set_body(std::string(body.view()), "application/json");
  }
  auto response = co_await client_->send(std::move(post));
  if (!response) co_return failed();
  auto body = co_await response->read_body(kMaxBody);
  if (!body) co_return failed();
  // Moved into a secret buffer before the status is looked at, since the text may hold the new
  // key.
  const util::SecretBuffer text = util::SecretBuffer::take(*body);

  // Only 201 carries a key; an answer with any other status, 200 included, is read as an error
  // record.
  if (response->status() == 201) {
    auto key = util::json::decode_secret_text<RedeemedKey>(text.view());
    if (!key) co_return failed();
    co_return std::move(*key);
  }
  auto error = util::json::decode_secret_text<FlatError>(text.view());
  if (!error) co_return failed();
  const auto kind = classify(*error);
  if (kind != RedeemError::Kind::RateLimited) co_return std::unexpected(RedeemError{kind});

  // A cooldown of retry_after_ms from now, unless that instant cannot be represented.
  const std::uint64_t ms = *error->retry_after_ms;
  using Duration = util::async::Clock::duration;
  // The milliseconds left between now and the clock's last representable instant.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      util::async::Clock::time_point::max() - now);
  // Compared while still unsigned and before the addition: this keeps both the signed conversion
  // and the sum below from overflowing.
  if (ms > static_cast<std::uint64_t>(room.count())) co_return failed();
  const std::chrono::milliseconds wait(static_cast<std::int64_t>(ms));
  // Later calls of redeem() fail on this instant without sending anything.
  not_before_ = now + std::chrono::duration_cast<Duration>(wait);
  co_return rate_limited(wait);
}

}  // namespace sign_in::contract
