/*
 * Signs a person in through the browser, trades the result for a device key, and revokes such keys
 * on the exchange. sign_in() first runs start_phase(), which probes the servers and starts an
 * attempt, then waits for the browser's grant and redeems its code. cancel() reaches a sign-in by
 * two routes: a counter that ends the start phase, and the attempts object that ends the wait.
 * Failures come back as sentences for the user, never as codes.
 */
#include "auth_real/real_auth.hpp"

#include <gio/gio.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth_real/reachability/reachability.hpp"
#include "keychain/bearer.hpp"
#include "util/json/json.hpp"
#include "util/url/url.hpp"

namespace auth_real {
namespace {

namespace asio = boost::asio;
using platform::http::Method;
using platform::http::Request;
using sign_in::handoff::HandoffError;

// Applies to the client shared by the probes and revoke(); the redeem client is created
// separately.
constexpr std::chrono::seconds kProviderRequestLimit{5};
constexpr std::size_t kMaxRevokeBody = 16384;
constexpr std::string_view kCancelled = "Sign-in cancelled.";
constexpr std::string_view kInvalidResponse =
    "Invalid sign-in response. Restart sign-in; check device keys in the web account menu.";
constexpr std::string_view kRevocationPending =
    "Server revocation pending. Retry sign-out, or revoke this device in the web account menu.";

// The code of an exchange error body; other members are ignored.
struct ErrorCode {
  std::string code;
};
const util::json::Record<ErrorCode>& json_record(util::json::Tag<ErrorCode>) {
  static const auto record =
      util::json::Record<ErrorCode>("ErrorCode").required("code", &ErrorCode::code).skip_unknown();
  return record;
}

// Ends when the cancel counter moves past the value the receiver has seen.
asio::awaitable<void> cancelled(util::async::WatchReceiver<std::uint64_t>& receiver) {
  co_await receiver.changed();
}

}  // namespace

util::Status system_browser(const std::string& url) {
  GError* error = nullptr;
  // On failure GIO allocates the error and the caller must free it. The returned flag decides the
  // outcome; the error's text is dropped in favour of one fixed sentence.
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (!launched) return util::fail("Could not open your browser.");
  return {};
}

// Members are initialised in the order they are declared, so parts_ must stay declared before
// attempts_, which reads it. The runtime and clock pointers are dereferenced here and must not be
// null; they are not owned, so both must outlive the provider.
RealAuth::RealAuth(Parts parts)
    : parts_(std::move(parts)), attempts_(*parts_.runtime, *parts_.clock) {}

util::Result<std::shared_ptr<RealAuth>> RealAuth::create(util::async::Runtime& runtime,
                                                        const config::Config& config,
                                                        sign_in::handoff::BrowserLauncher open_browser,
                                                        util::async::Clock& clock) {
  // Runs before any client is built, so a refused configuration returns its own sentence and
  // creates nothing.
  if (auto valid = config::Config::validate_real(config); !valid) {
    return std::unexpected(valid.error());
  }
  auto redeem = sign_in::contract::RedeemClient::create(config.exchange_http_url, clock);
  if (!redeem) return util::fail("Invalid auth URL");
  platform::http::ClientOptions options;
  options.timeout = kProviderRequestLimit;
  options.use_proxy = false;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) return util::fail("Could not create auth client");
  // Strips all trailing slashes and adds one back, so a base ending in "v1//" or "v1" ends in
  // "v1/". check() refuses a base without that slash, and revoke() appends its path straight to
  // it.
  std::string base = config.exchange_http_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  auto parsed = util::url::Url::parse(base);
  if (!parsed) return util::fail("Invalid auth URL");
  return std::make_shared<RealAuth>(Parts{&runtime, &clock, std::move(*redeem), parsed->href(),
                                          config.sign_in_url, std::move(*client),
                                          std::move(open_browser), config.allow_insecure_localhost});
}

// Nothing is handed to the attempts object until both probes have passed, so an unreachable
// exchange fails before a handoff starts. The launcher is copied out of parts_ because later
// sign-ins need it again.
asio::awaitable<std::expected<sign_in::handoff::PendingAttempt, std::string>> RealAuth::start_phase(
    std::string device_name) {
  auto reachable =
      co_await reachability::check(parts_.http_client, parts_.api_base, parts_.sign_in_url, *parts_.clock);
  if (!reachable) co_return std::unexpected(std::move(reachable.error()));
  // A named value: g++ 12 mishandles a braced temporary as a coroutine's argument.
  sign_in::handoff::StartInputs inputs{parts_.sign_in_url, std::move(device_name), parts_.allow_local_http,
                                       parts_.open_browser};
  auto pending =
      co_await attempts_.start_configured(sign_in::handoff::kHandoffLimit, std::move(inputs));
  if (!pending) co_return std::unexpected(std::string(sign_in::handoff::sentence(pending.error())));
  co_return std::move(*pending);
}

asio::awaitable<util::Result<keychain::DeviceKey>> RealAuth::sign_in(std::string device_name) {
  using namespace asio::experimental::awaitable_operators;
  // A cancel made before this point does not count for this sign-in.
  auto cancels = cancel_generation_.subscribe();
  // Index 1 means the cancel counter moved first, which also cancels the start phase. Subscribing
  // before this line matters: a cancel that arrives during the probes is then seen as a change.
  auto started = co_await (start_phase(std::move(device_name)) || cancelled(cancels));
  if (started.index() == 1) co_return util::fail(std::string(kCancelled));
  auto pending = std::get<0>(std::move(started));
  // Two results are nested here: the race's winner, handled above, and the start phase's own
  // success or sentence.
  if (!pending) co_return util::fail(std::move(pending.error()));

  // From here a cancel stops the listener task, which the wait sees as Cancelled.
  auto outcome = co_await pending->wait();
  // Overwriting the value destroys the attempt now, so it is not held through the redemption
  // request that follows.
  pending = std::unexpected(std::string());  // the attempt is done with
  if (!outcome) co_return util::fail(std::string(sign_in::handoff::sentence(outcome.error())));

  // A reference into outcome, whose strings are moved into the request; the grant must not be read
  // after that.
  auto& grant = *outcome;
  sign_in::contract::RedeemRequest request{std::move(grant.code), std::move(grant.code_verifier),
                                           std::move(grant.redirect_uri),
                                           std::move(grant.device_name)};
  auto redeemed = co_await parts_.redeem->redeem(std::move(request));
  if (!redeemed) co_return util::fail(redeemed.error().sentence());
  // A successful reply can still carry empty texts. Such a key is refused here, before the caller
  // can store it: without an id, for example, revoke() could not name it in its URL.
  if (redeemed->key.id.empty() || redeemed->account_id.empty() || redeemed->api_key.empty()) {
    co_return util::fail(std::string(kInvalidResponse));
  }
  co_return keychain::DeviceKey{std::move(redeemed->key.id), std::move(redeemed->account_id),
                                std::move(redeemed->api_key)};
}

asio::awaitable<void> RealAuth::cancel() {
  {
    // Reading and raising the counter are two steps. Without the lock, two cancels could both read
    // 4 and both send 5, losing one step. The block ends before the co_await, since a coroutine
    // may resume on another thread and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(cancel_mutex_);
    cancel_generation_.send(*cancel_generation_.borrow() + 1);
  }
  co_await attempts_.cancel();
}

// Succeeds on a 200, or on a 401 whose body says the key is already unusable. Every other outcome
// is a failure that tells the user what to do next, so the key is not taken as revoked without an
// answer that says so.
asio::awaitable<util::Status> RealAuth::revoke(keychain::DeviceKey key) {
  if (!key.key_id) {
    co_return util::fail("Device key ID is missing; revoke it from the web account menu");
  }
  // The base path ends in "/": its empty last segment gives way to "api-keys" and the key id.
  const std::string url = parts_.api_base + "api-keys/" + util::url::encode_path_segment(*key.key_id);
  Request request(Method::delete_, url);
  request.add_sensitive_header("Authorization", keychain::bearer(key));

  auto response = co_await parts_.http_client->send(std::move(request));
  if (!response) {
    co_return util::fail(
        "Server revocation pending. Reconnect to the internet and retry sign-out.");
  }
  const unsigned status = response->status();
  if (status == 200) co_return util::Status{};
  // This includes 404 and the 5xx range: neither is taken as proof that the key is gone.
  if (status != 401) co_return util::fail(std::string(kRevocationPending));
  // A 401 alone is ambiguous, so the body's error code decides. A body that cannot be read within
  // the limit leaves the revocation pending.
  auto body = co_await response->read_body(kMaxRevokeBody);
  if (!body) co_return util::fail(std::string(kRevocationPending));
  const util::SecretBuffer text = util::SecretBuffer::take(*body);
  auto error = util::json::decode_text<ErrorCode>(text.view());
  // Either code is taken to mean that the exchange no longer accepts this key, which is what
  // sign-out wanted. Malformed JSON or another code falls through to pending.
  if (error && (error->code == "key_revoked" || error->code == "unauthorized")) {
    co_return util::Status{};
  }
  co_return util::fail(std::string(kRevocationPending));
}

}  // namespace auth_real
