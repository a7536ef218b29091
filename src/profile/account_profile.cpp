/*
 * Fetches an account's profile with a device key and converts the exchange's snake_case answer
 * into the record the interface reads. The request runs in a race against a timer; its body is
 * decoded into wire structs, converted, and then checked against the account the key names. A
 * timeout, a refused status and an unreadable body all end as the same empty optional, so a caller
 * cannot tell them apart.
 */
#include "profile/account_profile.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "keychain/bearer.hpp"
#include "util/json/json.hpp"

namespace profile {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kLimit{700};
constexpr std::size_t kMaxBody = 65536;

// The exchange's form of the profile.
struct WireProfile {
  std::string id;
  std::uint64_t created_at = 0;
  std::optional<std::string> display_name;
  // Optional on the wire although the final record needs a value; the conversion turns a missing
  // one into false.
  std::optional<bool> leaderboard_opt_in;
  std::optional<std::string> referral_code;
  std::optional<std::string> referral_url;
};

// The record is built on the first call and shared from then on. Unknown keys are skipped, so a
// field added by the exchange does not make the whole profile unreadable.
const util::json::Record<WireProfile>& json_record(util::json::Tag<WireProfile>) {
  static const auto record = util::json::Record<WireProfile>("AccountProfile")
                                 .required("id", &WireProfile::id)
                                 .required("created_at", &WireProfile::created_at)
                                 .optional("display_name", &WireProfile::display_name)
                                 .optional("leaderboard_opt_in", &WireProfile::leaderboard_opt_in)
                                 .optional("referral_code", &WireProfile::referral_code)
                                 .optional("referral_url", &WireProfile::referral_url)
                                 .skip_unknown();
  return record;
}

struct Response {
  WireProfile account;
};

const util::json::Record<Response>& json_record(util::json::Tag<Response>) {
  static const auto record =
      util::json::Record<Response>("Response").required("account", &Response::account).skip_unknown();
  return record;
}

// Takes its arguments by value because the coroutine still needs them after it has suspended,
// above all the key for the account check at the end.
asio::awaitable<std::optional<AccountProfile>> read(std::shared_ptr<platform::http::Client> client,
                                                    std::string url, keychain::DeviceKey key) {
  platform::http::Request request(platform::http::Method::get, std::move(url));
  request.add_sensitive_header("Authorization", keychain::bearer(key));
  auto response = co_await client->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto body = co_await response->read_body(kMaxBody);
  if (!body) co_return std::nullopt;
  auto profile = parse_response(*body);
  if (!profile || profile->id.empty()) co_return std::nullopt;
  // A key that names no account accepts the id it gets. A key for "a1" refuses a profile whose id
  // is "b2", so another account's data is never returned for it.
  if (key.account_id && *key.account_id != profile->id) co_return std::nullopt;
  co_return profile;
}

}  // namespace

const util::json::Record<AccountProfile>& json_record(util::json::Tag<AccountProfile>) {
  static const auto record =
      util::json::Record<AccountProfile>("AccountProfile")
          .required("id", &AccountProfile::id)
          .required("createdAt", &AccountProfile::created_at)
          .optional("displayName", &AccountProfile::display_name)
          .required("leaderboardOptIn", &AccountProfile::leaderboard_opt_in)
          .optional("referralCode", &AccountProfile::referral_code)
          .optional("referralUrl", &AccountProfile::referral_url);
  return record;
}

std::optional<AccountProfile> parse_response(std::string_view body) {
  auto parsed = util::json::decode_text<Response>(body);
  if (!parsed) return std::nullopt;
  auto& wire = parsed->account;
  return AccountProfile{std::move(wire.id),           wire.created_at,
                        std::move(wire.display_name), wire.leaderboard_opt_in.value_or(false),
                        std::move(wire.referral_code), std::move(wire.referral_url)};
}

namespace {

// Owns everything it uses except the clock, which must live until the awaitable has finished.
// Trailing slashes are trimmed first, so a base ending in "api//" still gives
// "api/account/profile".
asio::awaitable<std::optional<AccountProfile>> fetch_owned(
    std::shared_ptr<platform::http::Client> client, std::string api_base, keychain::DeviceKey key,
    util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  // The operator finishes with the first side that completes and cancels the other. Index 0 is the
  // request and index 1 the timer. An empty result from the request also counts as completion, so
  // a quick failure returns at once instead of waiting out the 700 ms.
  auto outcome = co_await (read(std::move(client), api_base + "/account/profile", std::move(key)) ||
                           clock.sleep_for(kLimit));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

// Not a coroutine itself: the copy of the key is made now, so the caller may drop its key at once.
asio::awaitable<std::optional<AccountProfile>> fetch(std::shared_ptr<platform::http::Client> client,
                                                     std::string api_base,
                                                     const keychain::DeviceKey& key,
                                                     util::async::Clock& clock) {
  // An awaitable does not start until it is awaited, so a coroutine holding the key by reference
  // could read it after the caller had destroyed it.
  return fetch_owned(std::move(client), std::move(api_base), key.duplicate(), clock);
}

}  // namespace profile
