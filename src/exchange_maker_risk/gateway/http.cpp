/*
 * Runs both operations through one coroutine that builds the request, sends it once and reduces
 * the answer to parsed JSON or an error class. get and put then decode that JSON, and a 2xx answer
 * they cannot decode becomes Unknown. For a write, Unknown therefore includes the case where the
 * exchange did apply it. create settles the base URL and the time limit once, so a request only
 * appends the path.
 */
#include "exchange_maker_risk/gateway/http.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "keychain/bearer.hpp"
#include "util/json/json.hpp"
#include "util/json/parse.hpp"
#include "util/url/url.hpp"

namespace exchange_maker_risk::gateway {

namespace asio = boost::asio;
using platform::http::Method;

namespace {

constexpr auto kRiskTimeLimit = std::chrono::seconds(5);
constexpr std::string_view kRiskPath = "/maker-risk-settings";

bool risk_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A header value that the client can send as it is: no control byte but the tab.
bool fit_for_header(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, bytes from 128 up would be negative and fail the test below 32; the
    // cast lets them pass.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != 9) || byte == 127) return false;
  }
  return true;
}

// The one exchange both operations make: the parsed body of a 2xx answer, or the outcome class.
asio::awaitable<std::expected<nlohmann::json, Error>> exchange_once(
    std::shared_ptr<platform::http::Client> client, std::string url, Method method,
    const Admission& admission, const Update* update) {
  util::SecretBuffer authorization = keychain::bearer(admission.key);
  // Has to run before the credential is moved into the request, after which the buffer can no
  // longer be inspected.
  if (!fit_for_header(authorization.view())) co_return std::unexpected(Error::Refused);
  platform::http::Request request(method, std::move(url));
  request.add_sensitive_header("Authorization", std::move(authorization));
  if (update != nullptr) {
    // Checked before sending, so Refused here means that nothing left the program.
    if (!validate("maker_risk_settings_update", *update)) co_return std::unexpected(Error::Refused);
    request.set_body(util::json::to_text(*update), "application/json");
  }
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(Error::Unknown);
  const unsigned status = response->status();
  // Decided before the body is read: a 404 with an HTML page or an oversized body is still
  // NotAvailable.
  if (status == 404 || status == 503) co_return std::unexpected(Error::NotAvailable);
  auto body = co_await response->read_body(Http::kMaxBody);
  if (!body) co_return std::unexpected(Error::Unknown);
  util::json::Limits limits;
  // The parser gets the same cap as the body reader, so the two limits agree.
  limits.max_bytes = Http::kMaxBody;
  auto value = util::json::parse_strict(*body, limits);
  if (!value) co_return std::unexpected(Error::Unknown);
  if (status >= 200 && status <= 299) co_return std::move(*value);
  // A 4xx counts as the exchange's verdict only with a valid error document. Otherwise a 409 is
  // Unknown, not Conflict, as the answer may come from something in between. Valid 5xx errors
  // other than 503 fall through to Unknown as well.
  if (!exchange::custom::schema::validate("error", *value)) co_return std::unexpected(Error::Unknown);
  if (status == 409) co_return std::unexpected(Error::Conflict);
  if (status >= 400 && status <= 499) co_return std::unexpected(Error::Refused);
  co_return std::unexpected(Error::Unknown);
}

}  // namespace

util::Result<std::shared_ptr<Http>> Http::create(std::string_view base_url,
                                                 platform::http::ClientOptions options) {
  const auto refused = util::fail("Invalid exchange risk URL");
  const auto url = util::url::Url::parse(base_url);
  if (!url) return refused;
  const bool secure = url->scheme() == "https";
  const bool local = url->scheme() == "http" && risk_loopback_host(url->host().value_or(""));
  if (!secure && !local) return refused;
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return refused;
  }
  // Overwrites whatever limit the caller put in the options.
  options.timeout = kRiskTimeLimit;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) return util::fail("Exchange risk HTTP unavailable");
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::make_shared<Http>(std::string(base), std::move(*client));
}

asio::awaitable<std::expected<Settings, Error>> Http::get(const Admission& admission) {
  auto value = co_await exchange_once(client_, base_ + std::string(kRiskPath), Method::get, admission,
                                      nullptr);
  if (!value) co_return std::unexpected(value.error());
  auto settings = Settings::decode(std::move(*value));
  if (!settings) co_return std::unexpected(Error::Unknown);
  co_return std::move(*settings);
}

asio::awaitable<std::expected<Ack, Error>> Http::put(const Admission& admission,
                                                     const Update& update) {
  auto value = co_await exchange_once(client_, base_ + std::string(kRiskPath), Method::put, admission,
                                      &update);
  if (!value) co_return std::unexpected(value.error());
  if (!exchange::custom::schema::validate("maker_risk_settings_ack", *value)) {
    co_return std::unexpected(Error::Unknown);
  }
  const nlohmann::json& id = (*value)["update_id"];
  // Negative and floating-point ids are turned away here, because get would convert them silently.
  if (!id.is_number_unsigned()) co_return std::unexpected(Error::Unknown);
  // Moving the settings out leaves null in their place and does not disturb id, which refers to a
  // sibling element.
  auto settings = Settings::decode(std::move((*value)["settings"]));
  if (!settings) co_return std::unexpected(Error::Unknown);
  Ack ack{id.get<std::uint64_t>(), std::move(*settings)};
  // An acknowledgement that does not match this update proves nothing about it, so the outcome
  // stays Unknown.
  if (!ack.answers(update)) co_return std::unexpected(Error::Unknown);
  co_return ack;
}

}  // namespace exchange_maker_risk::gateway
