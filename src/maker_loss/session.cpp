/*
 * Reads the loss-limit capability and settings over HTTP and renders the resulting state as JSON.
 * A request ends as a JSON value, a not-available mark or a sentence, and a refresh makes two of
 * them in order: the catalog, then the settings if the capability allows reading. The state is
 * marked current only after both answers have passed their checks. The identity is tested before
 * sending and again once the body is in, so an answer for a changed account is dropped.
 */
#include "maker_loss/session.hpp"

#include <chrono>
#include <utility>

#include "keychain/bearer.hpp"
#include "maker_loss/json_values.hpp"
#include "maker_loss/schema.hpp"
#include "util/json/parse.hpp"
#include "util/url/url.hpp"

namespace maker_loss {

namespace asio = boost::asio;
using platform::http::Method;

namespace {

constexpr auto kLossTimeLimit = std::chrono::seconds(5);
// Used when sending fails or the body breaks off. A write may have taken effect by then, so the
// sentence asks for a read and not for a repeat.
constexpr const char* kLossOutcomeUnknown = "Outcome unknown; read current loss limits";
constexpr const char* kLossInvalidResponse = "Invalid loss limits response";

bool loss_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

nlohmann::json optional_value(const std::optional<nlohmann::json>& value) {
  return value ? *value : nlohmann::json(nullptr);
}

nlohmann::json review_value(const Review& review) {
  return {{"token", review.token}, {"operation", review.operation}, {"request", review.request}};
}

}  // namespace

nlohmann::json View::to_value() const {
  return {{"current", current},
          {"capability", optional_value(capability)},
          {"settings", optional_value(settings)},
          {"review", review ? review_value(*review) : nlohmann::json(nullptr)},
          {"message", message ? nlohmann::json(*message) : nlohmann::json(nullptr)}};
}

// Uses ordered JSON so that the top-level keys print in the order assigned here; the plain JSON of
// `to_value` sorts them by name, with "capability" first. A new member of the view has to be added
// to both methods.
std::string View::to_text() const {
  nlohmann::ordered_json out;
  out["current"] = current;
  out["capability"] = optional_value(capability);
  out["settings"] = optional_value(settings);
  if (review) {
    nlohmann::ordered_json r;
    r["token"] = review->token;
    r["operation"] = review->operation;
    r["request"] = review->request;
    out["review"] = std::move(r);
  } else {
    out["review"] = nullptr;
  }
  out["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

util::Result<std::shared_ptr<Session>> Session::create(std::string_view base_url,
                                                       platform::http::ClientOptions options) {
  const auto refused = util::fail("Invalid loss limits URL");
  const auto url = util::url::Url::parse(base_url);
  if (!url) return refused;
  const bool secure = url->scheme() == "https";
  const bool local = url->scheme() == "http" && loss_loopback_host(url->host().value_or(""));
  if (!secure && !local) return refused;
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return refused;
  }
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  options.timeout = kLossTimeLimit;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) return util::fail("Loss limits transport unavailable");
  return std::make_shared<Session>(std::string(base), std::move(*client));
}

asio::awaitable<Session::Answer> Session::request(std::string path,
                                                  std::optional<nlohmann::json> body, bool post,
                                                  const Identity& identity) {
  if (auto valid = identity.check(); !valid) co_return std::move(valid.error());
  const Method method = !body ? Method::get : post ? Method::post : Method::put;
  platform::http::Request request(method, base_ + path);
  request.add_sensitive_header("Authorization", keychain::bearer(identity.key));
  if (body) request.set_body(body->dump(), "application/json");
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return std::string(kLossOutcomeUnknown);
  const unsigned status = response->status();
  // The status is settled before the body is read, so the text of a refusal never reaches the
  // caller.
  if (status == 404 || status == 503) co_return NotAvailable{};
  if (status == 409) co_return std::string("CAS conflict; read current limits and review again");
  if (status < 200 || status > 299) {
    co_return std::string("Exchange refused loss limits request; read and review again");
  }
  auto text = co_await response->read_body(kMaxBody);
  if (!text) {
    // An oversized answer did arrive and counts as invalid; any other read error leaves the
    // outcome open.
    co_return std::string(text.error().kind == platform::http::BodyError::Kind::too_large
                              ? kLossInvalidResponse
                              : kLossOutcomeUnknown);
  }
  // The account may have changed while the coroutine was suspended in the send or the read.
  // Without this second check, data fetched with the old key could be stored as current.
  if (auto valid = identity.check(); !valid) co_return std::move(valid.error());
  util::json::Limits limits;
  // Same cap as the body read, so the parser's own limit cannot refuse a size that was just
  // accepted.
  limits.max_bytes = kMaxBody;
  auto value = util::json::parse_strict(*text, limits);
  if (!value) co_return std::string(kLossInvalidResponse);
  co_return std::move(*value);
}

// Clears the review, the capability and both flags before the first request, so any early return
// leaves the state not current and with nothing to confirm. The previous settings and message stay
// in the view until replaced. A sentence from a request or a failed check ends in failure, while
// "not available" ends in success with a message.
asio::awaitable<util::Status> Session::refresh(State& state, const Identity& identity) {
  View& view = state.view;
  view.review.reset();
  view.capability.reset();
  state.fresh = false;
  view.current = false;

  auto catalog = co_await request("/catalog", std::nullopt, false, identity);
  if (auto* sentence = std::get_if<std::string>(&catalog)) co_return util::fail(*sentence);
  if (std::holds_alternative<NotAvailable>(catalog)) {
    view.message = std::string(kNotAvailableYet);
    co_return util::Status{};
  }
  const nlohmann::json& document = std::get<nlohmann::json>(catalog);
  const nlohmann::json::json_pointer at("/capabilities/maker_loss_limits");
  // Tested first because reading a missing path through a const document would throw.
  if (!document.is_object() || !document.contains(at)) {
    view.message = std::string(kNotAvailableYet);
    co_return util::Status{};
  }
  nlohmann::json capability = document[at];
  if (auto valid = schema::validate("maker_loss_capability", capability); !valid) co_return valid;
  // Stored before the read permission is tested, so the view shows the capability even when the
  // settings may not be read.
  view.capability = std::move(capability);
  if (!json_values::is_true(*view.capability, "read_allowed")) {
    view.message = std::string(kNotAvailableYet);
    co_return util::Status{};
  }

  auto settings = co_await request("/maker-loss-settings", std::nullopt, false, identity);
  if (auto* sentence = std::get_if<std::string>(&settings)) co_return util::fail(*sentence);
  if (std::holds_alternative<NotAvailable>(settings)) {
    view.message = std::string(kNotAvailableYet);
    co_return util::Status{};
  }
  // Not const, so the settings can be moved into the view once they are validated.
  nlohmann::json& read = std::get<nlohmann::json>(settings);
  if (auto valid = validate_settings(read); !valid) co_return valid;
  view.settings = std::move(read);
  state.fresh = true;
  view.current = true;
  // Decides only the message: with "available" not true, the settings just read still count as
  // fresh and current.
  if (json_values::is_true(*view.capability, "available")) {
    view.message.reset();
  } else {
    view.message = std::string(kNotAvailableYet);
  }
  co_return util::Status{};
}

}  // namespace maker_loss
