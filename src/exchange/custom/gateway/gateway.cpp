/*
 * Carries out the custom market's HTTP operations: input is checked, the bearer header added, the
 * request sent and the answer read into a typed record or an error. Plain reads and mutations
 * report sentences through read_answer, maker operations share maker_exchange, and preview and
 * intent pass a throttle before sharing take_exchange. Accepts and single-RFQ reads hold
 * accept_lock_, so the latch is reserved before an accept goes out and reconciled only by a read
 * that does not overlap it. When creation is answered by a mere acknowledgment, create reads the
 * RFQ back through request.
 */
#include "exchange/custom/gateway/gateway.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "keychain/bearer.hpp"
#include "util/json/json.hpp"
#include "util/text/utf8.hpp"
#include "util/url/url.hpp"

namespace exchange::custom::gateway {

namespace asio = boost::asio;
using platform::http::Method;
using platform::http::Request;
using platform::http::Response;
using MakerError = maker::MakerError;
using MakerKind = maker::MakerError::Kind;

// A 2xx answer's body, parsed once; every record read from it refuses a key the body gave twice.
struct Gateway::Answer {
  // Kept whole rather than as a bare JSON value, because the record decoders take the parse as
  // well as its root.
  util::json::ParsedText parsed;
};

namespace {

// Milliseconds between a snapshot's as_of and its expiry; snapshot_window demands exactly this
// distance.
constexpr std::int64_t kSnapshotLifeMs = 60'000;
// Becomes the client's default in make; intent replaces it with the longer limit below on its own
// request.
constexpr auto kTimeLimit = std::chrono::seconds(5);
constexpr auto kIntentTimeLimit = std::chrono::seconds(30);

// Gives the parser the same byte limit as read_body, so a body that was accepted for reading is
// not refused for its size afterwards.
util::json::Limits body_limits() {
  util::json::Limits limits;
  limits.max_bytes = Gateway::kMaxBody;
  return limits;
}

// Reads a record from a parsed body, refusing keys given twice anywhere in it.
template <typename Record>
util::Result<Record> decode_parsed(std::string_view schema, const util::json::ParsedText& parsed) {
  return schema::decode<Record>(schema, parsed, parsed.root());
}

// The expiry must equal as_of plus 60,000 exactly: as_of 1,000 goes only with 61,000. A sum that
// overflows counts as a mismatch instead of wrapping round.
bool snapshot_window(std::int64_t as_of, std::int64_t expires_at) {
  std::int64_t end = 0;
  return !__builtin_add_overflow(as_of, kSnapshotLifeMs, &end) && end == expires_at;
}

// The generic lambda is compiled for each alternative, so a new command type without an update_id
// member, or with one of another type, does not compile.
std::uint64_t update_id_of(const Command& command) {
  return std::visit([](const auto& record) { return record.update_id; },
                    static_cast<const CommandVariant&>(command));
}

// Points 2 and 3 of the confirmation: the operation and the update id are echoed.
bool echoes(const Ack& ack, const Command& command) {
  return ack.operation == command.name() && ack.update_id == update_id_of(command);
}

// The Unicode white space characters, used to refuse an intent that consists of nothing else.
// Characters outside the list count as visible, including the zero-width space U+200B, which lies
// just past the 0x200A end of its range.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The rule is held twice: `rule` is set only when the text decodes as a PreviewRule, while
// `rule_text` keeps whatever string was sent. Maker calls filter the text with their own list, and
// create passes the text on only when `rule` is set.
struct ErrorBody {
  PreviewCode code = PreviewCode::internal;
  std::optional<PreviewRule> rule;
  std::optional<std::string> rule_text;
  std::optional<std::uint64_t> retry_after_ms;  // an unsigned JSON integer only
};

// An error body the exchange sent: it must satisfy "error" and name one of the 19 codes.
std::optional<ErrorBody> read_error_body(const nlohmann::json& value) {
  // Callers treat an empty result as an answer that did not come in the exchange's error form,
  // whatever its HTTP status.
  if (!schema::validate("error", value)) return std::nullopt;
  const auto code = value.find("code");
  if (code == value.end()) return std::nullopt;
  auto read_code = util::json::decode<PreviewCode>(*code);
  if (!read_code) return std::nullopt;
  ErrorBody body;
  body.code = *read_code;
  if (const auto rule = value.find("rule"); rule != value.end()) {
    // A rule that does not decode leaves the field empty but keeps the body, whereas a code that
    // does not decode rejects the body as a whole.
    if (auto read_rule = util::json::decode<PreviewRule>(*rule)) body.rule = *read_rule;
    if (rule->is_string()) body.rule_text = rule->get<std::string>();
  }
  if (const auto delay = value.find("retry_after_ms");
      delay != value.end() && delay->is_number_unsigned()) {
    body.retry_after_ms = delay->get<std::uint64_t>();
  }
  return body;
}

}  // namespace

// ---- the frame ----------------------------------------------------------------------------------

Gateway::Gateway(std::string base, std::shared_ptr<platform::http::Client> client,
                 const util::async::Clock& clock)
    : base_(std::move(base)),
      client_(std::move(client)),
      clock_(clock),
      preview_throttle_(clock.now()) {}

// Accepts https for any host and plain http only for the three loopback spellings. The base is
// taken from the caller's own text, not from the parsed URL, and the parse serves the checks
// alone.
util::Result<std::shared_ptr<Gateway>> Gateway::make(std::string_view base_url,
                                                       GatewayOptions options) {
  const auto url = util::url::Url::parse(base_url);
  if (!url) return util::fail("Invalid custom gateway URL");
  const auto refused = util::fail("Custom gateway requires the configured TLS exchange URL");
  const std::string host = url->host().value_or("");
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback)) return refused;
  // Request paths are appended to the base as text, so a query or fragment would swallow them;
  // user names and passwords in the URL are refused as well.
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return refused;
  }
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);

  // Overrides whatever timeout the caller put in the options.
  options.http.timeout = kTimeLimit;
  auto client = platform::http::Client::create(std::move(options.http));
  if (!client) return util::fail("Could not create custom gateway");
  return std::make_shared<Gateway>(std::string(base), std::move(*client), *options.clock);
}

// Fails without touching the request when the header value holds a control byte other than tab. A
// carriage return or line feed would otherwise end the header line early.
util::Status Gateway::auth(Request& request, Credential credential) {
  util::SecretBuffer header = keychain::bearer(credential.key());
  for (const char c : header.view()) {
    // Where char is signed, bytes from 128 up would be negative and fail the `< 32` test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != 9) || byte == 127) return util::fail("Invalid custom credential");
  }
  request.add_sensitive_header("Authorization", std::move(header));
  return {};
}

// The body is read before the status is examined, so an oversized or broken body is reported as
// such even on an error status. CreateError::read compares these sentences exactly, which ties
// their wording to the error kinds of create.
asio::awaitable<util::Result<Gateway::Answer>> Gateway::read_answer(Response response) {
  auto body = co_await response.read_body(kMaxBody);
  if (!body) {
    co_return util::fail(body.error().kind == platform::http::BodyError::Kind::too_large
                             ? "Custom response too large"
                             : "Custom response unavailable");
  }
  const unsigned status = response.status();
  if (status < 200 || status > 299) {
    co_return util::fail("Custom request failed (HTTP " + std::to_string(status) + ")");
  }
  auto parsed = util::json::ParsedText::parse(*body, body_limits());
  if (!parsed) co_return util::fail("Invalid custom response");
  co_return Answer{std::move(*parsed)};
}

// Hands back only the root value; the surrounding parse, which the record decoders also take, ends
// with this call.
asio::awaitable<util::Result<nlohmann::json>> Gateway::response_value(Response response) {
  auto answer = co_await read_answer(std::move(response));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->parsed.root();
}

// The schema name selects what is decoded, and the caller then asks the Message for the
// alternative it expects. `schema` is a view used after a suspension, so its text must outlive the
// call; the callers here pass literals.
asio::awaitable<util::Result<Message>> Gateway::response(Response response, std::string_view schema) {
  auto answer = co_await read_answer(std::move(response));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Message::decode(schema, answer->parsed, answer->parsed.root());
}

// `path` is appended to the base unchanged, so it must start with a slash and have its ids encoded
// already.
asio::awaitable<util::Result<Message>> Gateway::read(std::string path, std::string_view schema,
                                                     Credential credential) {
  Request request(Method::get, base_ + path);
  if (auto added = auth(request, credential); !added) co_return std::unexpected(std::move(added.error()));
  auto sent = co_await client_->send(std::move(request));
  if (!sent) co_return util::fail("Custom read unavailable");
  co_return co_await response(std::move(*sent), schema);
}

// Reads one RFQ's status and brings the latch into line with it. The lock is held from before the
// request until after the reconcile, and an accept in mutate holds the same one. Without it, an
// "open" status read just before an accept could arrive after the reservation and erase it.
asio::awaitable<util::Result<RfqStatus>> Gateway::request(std::string rfq_id, Credential credential) {
  auto held = co_await accept_lock_.lock();
  if (auto valid = schema::validate("get_custom_rfq", nlohmann::json{{"rfq_id", rfq_id}}); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto segment = path_segment(rfq_id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  auto message = co_await read("/custom-rfqs/" + *segment, "custom_rfq_status", credential);
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto* status = std::get_if<RfqStatus>(&*message);
  if (status == nullptr) co_return util::fail("Invalid custom request status");
  // Checked before the latch is touched, because reconcile goes by the id inside the status and a
  // wrong answer would change another RFQ's entry.
  if (status->rfq_id != rfq_id) co_return util::fail("Custom request status did not match");
  // A broken latch fails the read even though the status itself arrived and was decoded.
  if (auto reconciled = latch_.reconcile(*status); !reconciled) {
    co_return std::unexpected(std::move(reconciled.error()));
  }
  co_return std::move(*status);
}

// ---- mutations ----------------------------------------------------------------------------------

asio::awaitable<util::Result<Ack>> Gateway::mutate(Command command, Credential credential) {
  // Rfq and WithdrawAll are turned away because create and withdraw_all read their answers
  // differently.
  if (std::holds_alternative<Rfq>(command)) co_return util::fail("Use the correlated HTTP create adapter");
  if (std::holds_alternative<custom::maker::WithdrawAll>(command)) {
    co_return util::fail("Use the dedicated withdraw-all acknowledgment");
  }
  // Points into `command`, which was taken by value and so lives in the coroutine frame across the
  // awaits below.
  const Accept* accept = std::get_if<Accept>(&command);
  std::optional<util::async::AsyncMutex::Guard> held;
  // Only accepts wait for the lock; other mutations may run side by side.
  if (accept != nullptr) held.emplace(co_await accept_lock_.lock());

  auto route = command.route();
  if (!route) co_return std::unexpected(std::move(route.error()));
  Request request(route->method, base_ + route->path);
  request.set_body(std::move(route->body), "application/json");
  if (auto added = auth(request, credential); !added) co_return std::unexpected(std::move(added.error()));
  if (accept != nullptr) {
    // Placed after the steps that can fail locally, so a bad payload or credential leaves no entry
    // behind, and before the send, so a lost answer still blocks a second accept. Nothing below
    // removes the entry, not even an error status: it stays until request reads the RFQ's status.
    if (auto reserved = latch_.reserve(*accept); !reserved) {
      co_return std::unexpected(std::move(reserved.error()));
    }
  }
  auto sent = co_await client_->send(std::move(request));
  if (!sent) co_return util::fail("Custom request unavailable; check exchange status before retrying");
  auto message = co_await response(std::move(*sent), "custom_ack");
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto* ack = std::get_if<Ack>(&*message);
  if (ack == nullptr) co_return util::fail("Invalid custom acknowledgment");
  bool confirmed = echoes(*ack, command);
  // An "accepted" answer must also repeat the RFQ, quote and version that were sent. For instance,
  // accepting version 3 and being told of version 4 is unconfirmed. Other statuses need only the
  // operation and update id to match.
  if (confirmed && accept != nullptr && ack->status == "accepted") {
    confirmed = ack->rfq_id == accept->rfq_id && ack->quote_id == accept->quote_id &&
                ack->version == accept->quote_version;
  }
  if (!confirmed) {
    co_return util::fail("Unmatched exchange confirmation; check exchange status before retrying");
  }
  co_return std::move(*ack);
}

// Sends the four commands flagged as maker mutations in the command table. An acknowledgment that
// decodes but echoes another operation or update id becomes invalidResponse, so success means the
// answer belongs to this command.
asio::awaitable<MakerResult<Ack>> Gateway::maker_mutate(Command command, Credential credential) {
  if (!command.is_maker_mutation()) co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  auto route = command.route();
  if (!route) co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  auto ack = co_await maker_exchange<Ack>(credential, route->method, std::move(route->path),
                                          std::move(route->body), "custom_ack", false);
  if (ack && !echoes(*ack, command)) co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  co_return ack;
}

// ---- the maker request sequence -------------------------------------------------------------

template <typename Record>
asio::awaitable<MakerResult<Record>> Gateway::maker_exchange(Credential credential, Method method,
                                                             std::string path,
                                                             std::optional<std::string> body,
                                                             std::string_view schema,
                                                             bool settings_route) {
  const auto error = [](MakerKind kind) { return std::unexpected(MakerError::of(kind)); };
  // From here the order is send, check for a missing settings route, read, parse, and only then
  // split on the status. A 2xx body must decode under `schema`, and every other status must carry
  // the exchange's error body or the result is invalidResponse.
  Request request(method, base_ + path);
  if (body) request.set_body(std::move(*body), "application/json");
  if (!auth(request, credential)) co_return error(MakerKind::invalidRequest);
  auto sent = co_await client_->send(std::move(request));
  if (!sent) co_return error(MakerKind::unavailable);
  const unsigned status = sent->status();
  // Decided before the body is read, so the 404 needs no particular body. On other routes a 404 is
  // handled like any other error status.
  if (settings_route && status == 404) co_return error(MakerKind::unsupportedEndpoint);
  auto text = co_await sent->read_body(kMaxBody);
  if (!text) {
    // An oversized body counts as a bad answer, while a body that broke off counts as the exchange
    // being out of reach.
    co_return error(text.error().kind == platform::http::BodyError::Kind::too_large
                        ? MakerKind::invalidResponse
                        : MakerKind::unavailable);
  }
  auto parsed = util::json::ParsedText::parse(*text, body_limits());
  if (!parsed) co_return error(MakerKind::invalidResponse);
  if (status >= 200 && status <= 299) {
    auto record = decode_parsed<Record>(schema, *parsed);
    if (!record) co_return error(MakerKind::invalidResponse);
    co_return std::move(*record);
  }
  const auto refusal = read_error_body(parsed->root());
  if (!refusal) co_return error(MakerKind::invalidResponse);
  std::optional<std::string> rule;
  // The comparison below uses this filtered rule, so laneBUnavailable can be reported only while
  // is_maker_rule accepts "lane_b_unavailable".
  if (refusal->rule_text && maker::is_maker_rule(*refusal->rule_text)) rule = refusal->rule_text;
  if (status == 503 && refusal->code == PreviewCode::internal && rule == "lane_b_unavailable") {
    co_return error(MakerKind::laneBUnavailable);
  }
  co_return std::unexpected(
      MakerError{MakerKind::exchange, static_cast<std::uint16_t>(status), refusal->code, std::move(rule)});
}

namespace maker {

// Builds the path of a maker listing with a limit of 50; no cursor means no cursor parameter. A
// cursor must hold 1 to 2048 bytes, counted as bytes and not characters, and must be well-formed
// UTF-8 without control characters.
std::expected<std::string, MakerError> maker_page(std::string_view path,
                                                  std::optional<std::string_view> cursor) {
  if (cursor) {
    if (cursor->empty() || cursor->size() > 2048) {
      return std::unexpected(MakerError::of(MakerKind::invalidRequest));
    }
    for (std::size_t i = 0; i < cursor->size();) {
      const auto sequence = util::text::decode_at(*cursor, i);
      const char32_t c = sequence.code_point;
      // A length of zero marks a sequence that cannot be decoded. It has to end the loop here,
      // since adding zero to `i` would repeat the same position for ever.
      if (sequence.length == 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        return std::unexpected(MakerError::of(MakerKind::invalidRequest));
      }
      i += sequence.length;
    }
  }
  return page(path, cursor, 50);
}

}  // namespace maker

asio::awaitable<MakerResult<custom::maker::QuotesPage>> Gateway::maker_quotes(
    Credential credential, std::optional<std::string> cursor) {
  auto path = maker::maker_page("/custom-quotes", cursor);
  if (!path) co_return std::unexpected(path.error());
  auto page = co_await maker_exchange<custom::maker::QuotesPage>(
      credential, Method::get, std::move(*path), std::nullopt, "custom_maker_quotes_page", false);
  // Runs only on a decoded page; an error from the exchange call passes through unchanged.
  if (page && !snapshot_window(page->as_of, page->snapshot_expires_at)) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  }
  co_return page;
}

// The id is checked against the schema and encoded before anything is sent, and both failures give
// invalidRequest.
asio::awaitable<MakerResult<custom::maker::Rfq>> Gateway::maker_rfq(Credential credential,
                                                                    std::string rfq_id) {
  const auto invalid_request = std::unexpected(MakerError::of(MakerKind::invalidRequest));
  if (!schema::validate("get_custom_rfq", nlohmann::json{{"rfq_id", rfq_id}})) co_return invalid_request;
  auto segment = path_segment(rfq_id);
  if (!segment) co_return invalid_request;
  auto view = co_await maker_exchange<custom::maker::Rfq>(credential, Method::get,
                                                          "/custom-rfqs/" + *segment + "/maker",
                                                          std::nullopt, "custom_maker_rfq", false);
  // The offer must name the requested RFQ, and so must the quote when there is one; an entry
  // without a quote is accepted.
  if (view && (view->entry.offer.rfq_id != rfq_id ||
               (view->entry.quote && view->entry.quote->rfq_id != rfq_id))) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  }
  co_return view;
}

// Follows the same steps as maker_quotes: the cursor is checked before sending and the 60-second
// window after decoding.
asio::awaitable<MakerResult<custom::maker::SubscriptionsPage>> Gateway::maker_subscriptions(
    Credential credential, std::optional<std::string> cursor) {
  auto path = maker::maker_page("/custom-subscriptions", cursor);
  if (!path) co_return std::unexpected(path.error());
  auto page = co_await maker_exchange<custom::maker::SubscriptionsPage>(
      credential, Method::get, std::move(*path), std::nullopt, "custom_subscriptions_page", false);
  if (page && !snapshot_window(page->as_of, page->snapshot_expires_at)) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  }
  co_return page;
}

asio::awaitable<MakerResult<custom::maker::FreshRisk>> Gateway::custom_risk(Credential credential) {
  // Taken before the request goes out, so `started` is never later than the moment the exchange
  // produced its answer.
  const auto started = clock_.now();
  auto risk = co_await maker_exchange<custom::maker::Risk>(credential, Method::get, "/custom-risk",
                                                           std::nullopt, "custom_risk", false);
  if (!risk) co_return std::unexpected(risk.error());
  custom::maker::FreshRisk fresh{std::move(*risk), started, &clock_};
  const auto& r = fresh.risk;
  // Figures that contradict each other are refused rather than passed on: with 40 of position
  // collateral but only 30 of locked balance, the result is invalidResponse. The last condition
  // also requires that a server time can be worked out from as_of.
  const bool consistent =
      snapshot_window(r.as_of, r.snapshot_expires_at) &&
      r.open_custom_position_collateral_usd <= r.balance_locked_usd &&
      r.live_quote_locked_usd <= r.live_quote_required_collateral_usd &&
      fresh.server_now(r.as_of).has_value();
  if (!consistent) co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  co_return fresh;
}

// The final `true` marks a settings route, so a 404 comes back as unsupportedEndpoint.
asio::awaitable<MakerResult<settings::MakerSettings>> Gateway::maker_settings(Credential credential) {
  co_return co_await maker_exchange<settings::MakerSettings>(
      credential, Method::get, "/custom-maker-settings", std::nullopt, "custom_maker_settings", true);
}

asio::awaitable<MakerResult<settings::MakerSettingsAck>> Gateway::update_maker_settings(
    Credential credential, settings::MakerSettingsUpdate update) {
  std::string body;
  // Converting the update can throw, both for the schema check and for the text. Either case
  // becomes invalidRequest before anything is sent.
  try {
    if (!schema::validate("custom_maker_settings_update", util::json::to_value(update))) {
      co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
    }
    body = util::json::to_text(update);
  } catch (const std::exception&) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  }
  auto ack = co_await maker_exchange<settings::MakerSettingsAck>(
      credential, Method::put, "/custom-maker-settings", std::move(body),
      "custom_maker_settings_ack", true);
  // `update` was taken by value, so its id is still available here to show that the acknowledgment
  // answers this very update.
  if (ack && ack->update_id != update.update_id) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  }
  co_return ack;
}

asio::awaitable<MakerResult<custom::maker::WithdrawAllAck>> Gateway::withdraw_all(
    Credential credential, std::uint64_t update_id) {
  // The Command serves only to get a schema-checked payload. The path below is written out by hand
  // and repeats the one in Command::route, so the two must change together.
  auto payload = Command(custom::maker::WithdrawAll{update_id}).payload();
  if (!payload) co_return std::unexpected(MakerError::of(MakerKind::invalidRequest));
  auto ack = co_await maker_exchange<custom::maker::WithdrawAllAck>(
      credential, Method::post, "/custom-quotes/withdraw-all", util::json::to_text(*payload),
      "custom_quotes_withdraw_all_ack", false);
  if (ack && ack->update_id != update_id) {
    co_return std::unexpected(MakerError::of(MakerKind::invalidResponse));
  }
  co_return ack;
}

// ---- take side ----------------------------------------------------------------------------------

std::string page(std::string_view path, std::optional<std::string_view> cursor, std::uint64_t limit) {
  std::string normalised(path);
  if (auto url = util::url::Url::parse("http://127.0.0.1" + normalised)) normalised = url->path();
  // Needs a name of its own because `pairs` holds only views; a temporary would be gone before the
  // query is encoded.
  const std::string count = std::to_string(limit);
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"limit", count}};
  if (cursor) pairs.emplace_back("cursor", *cursor);
  return normalised + "?" + util::url::form_urlencoded(pairs);
}

// Sends a preview or an intent and reads its answer. `classify` turns an error answer (status and
// parsed body) into the operation's error.
template <typename Record, typename Error, typename Classify>
asio::awaitable<std::expected<Record, Error>> Gateway::take_exchange(Request request,
                                                                     std::string_view schema,
                                                                     Classify classify) {
  // The request arrives complete with body and authorisation, and past the throttle, so what
  // remains is sending and reading. Both operations' error types must be constructible from
  // Unavailable and InvalidResponse.
  auto sent = co_await client_->send(std::move(request));
  if (!sent) co_return std::unexpected(Error(Unavailable{}));
  auto text = co_await sent->read_body(kMaxBody);
  if (!text) {
    if (text.error().kind == platform::http::BodyError::Kind::too_large) {
      co_return std::unexpected(Error(InvalidResponse{}));
    }
    co_return std::unexpected(Error(Unavailable{}));
  }
  auto parsed = util::json::ParsedText::parse(*text, body_limits());
  if (!parsed) co_return std::unexpected(Error(InvalidResponse{}));
  const unsigned status = sent->status();
  // By now the body has been parsed, so an error page that is not JSON, such as a proxy's HTML,
  // has already ended as InvalidResponse. `classify` sees only bodies in the exchange's error
  // form.
  if (status < 200 || status > 299) {
    const auto body = read_error_body(parsed->root());
    if (!body) co_return std::unexpected(Error(InvalidResponse{}));
    co_return std::unexpected(classify(static_cast<std::uint16_t>(status), *body));
  }
  auto record = decode_parsed<Record>(schema, *parsed);
  if (!record) co_return std::unexpected(Error(InvalidResponse{}));
  co_return std::move(*record);
}

// Asks for a preview of an RFQ; any other command is an InvalidRequest. Payload and credential are
// checked before the throttle, so a request that could not be sent never reaches it.
asio::awaitable<std::expected<Preview, PreviewError>> Gateway::preview(Command command,
                                                                       Credential credential) {
  if (!std::holds_alternative<Rfq>(command)) co_return std::unexpected(PreviewError(InvalidRequest{}));
  auto payload = command.payload();
  if (!payload) co_return std::unexpected(PreviewError(InvalidRequest{}));
  Request request(Method::post, base_ + "/custom-rfqs/preview");
  request.set_body(util::json::to_text(*payload), "application/json");
  if (!auth(request, credential)) co_return std::unexpected(PreviewError(InvalidRequest{}));
  Refusal refusal;
  {
    // The block releases the mutex before the await below. Held across a suspension, it would
    // block other callers and might be unlocked on another thread.
    std::lock_guard lock(preview_mutex_);
    refusal = preview_throttle_.admit(clock_.now());
  }
  if (refusal) co_return std::unexpected(PreviewError(Throttled{*refusal}));
  co_return co_await take_exchange<Preview, PreviewError>(
      std::move(request), "custom_rfq_preview", [](std::uint16_t status, const ErrorBody& body) {
        // Tested ahead of the general case, which would otherwise report the same answer as a
        // plain PreviewExchange.
        if (status == 503 && body.code == PreviewCode::internal &&
            body.rule == PreviewRule::lane_b_unavailable) {
          return PreviewError(LaneBUnavailable{});
        }
        return PreviewError(PreviewExchange{status, body.code, body.rule, body.retry_after_ms});
      });
}

asio::awaitable<std::expected<IntentResponse, intent::IntentError>> Gateway::intent(
    std::string text, Credential credential) {
  using intent::IntentError;
  // Length is counted in code points, not bytes, so 280 two-byte characters pass although they
  // take 560 bytes. A text must have 1 to 280 of them, at least one not white space, and malformed
  // UTF-8 is refused at once.
  std::size_t count = 0;
  bool visible = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::text::decode_at(text, i);
    if (sequence.length == 0) co_return std::unexpected(IntentError(InvalidRequest{}));
    ++count;
    visible = visible || !is_white_space(sequence.code_point);
    i += sequence.length;
  }
  if (count < 1 || count > 280 || !visible) co_return std::unexpected(IntentError(InvalidRequest{}));
  Request request(Method::post, base_ + "/custom-rfqs/intent");
  request.set_timeout(kIntentTimeLimit);
  request.set_body(util::json::to_text(nlohmann::json{{"text", text}}), "application/json");
  if (!auth(request, credential)) co_return std::unexpected(IntentError(InvalidRequest{}));
  Refusal refusal;
  {
    // The intent throttle has its own mutex, so previews and intents are admitted independently.
    std::lock_guard lock(intent_mutex_);
    refusal = intent_throttle_.admit(clock_.now());
  }
  if (refusal) co_return std::unexpected(IntentError(Throttled{*refusal}));
  // The lambda captures `this` and runs after the answer arrives, so the gateway must outlive the
  // coroutine.
  co_return co_await take_exchange<IntentResponse, IntentError>(
      std::move(request), "custom_rfq_intent", [this](std::uint16_t status, const ErrorBody& body) {
        // Status and code must both match in each of these cases; a 422 with another code falls
        // through to Exchange at the end.
        if (status == 422 && body.code == PreviewCode::intent_unclear) {
          return IntentError(intent::Clarification{});
        }
        if (status == 429 && body.code == PreviewCode::rate_limited) {
          // A missing delay counts as 6,000 ms and a zero as 1, so the caller is never told to
          // wait 0. With 2,500 sent, the throttle is deferred by 2,500 and the caller gets the
          // same figure.
          std::uint64_t delay = body.retry_after_ms.value_or(6'000);
          if (delay == 0) delay = 1;
          {
            // The mutex taken for admission was released before the send, so locking it again here
            // does not deadlock.
            std::lock_guard lock(intent_mutex_);
            intent_throttle_.defer(delay, clock_.now());
          }
          return IntentError(Throttled{delay});
        }
        if (status == 503 && body.code == PreviewCode::intent_unavailable) {
          return IntentError(intent::IntentUnavailable{});
        }
        if (status == 503 && body.code == PreviewCode::internal &&
            body.rule == PreviewRule::lane_b_unavailable) {
          return IntentError(LaneBUnavailable{});
        }
        return IntentError(intent::Exchange{status, body.code, body.rule});
      });
}

// Posts a new RFQ and returns its status, sorting failures by what is known of the outcome. The
// answer may be the status itself or an acknowledgment, and in the second case the RFQ is read
// back before success is reported.
asio::awaitable<std::expected<RfqStatus, create::CreateError>> Gateway::create(Command command,
                                                                                Credential credential) {
  using create::CreateError;
  using Kind = CreateError::Kind;
  const auto fail = [](Kind kind) { return std::unexpected(CreateError{kind, nullptr, std::nullopt}); };
  const Rfq* rfq = std::get_if<Rfq>(&command);
  if (rfq == nullptr) co_return fail(Kind::InvalidRequest);
  auto payload = command.payload();
  if (!payload) co_return fail(Kind::InvalidRequest);
  Request post(Method::post, base_ + "/custom-rfqs");
  post.set_body(util::json::to_text(*payload), "application/json");
  if (!auth(post, credential)) co_return fail(Kind::Unavailable);
  auto sent = co_await client_->try_send(std::move(post));
  // try_send tells whether any of the request went out. If none did, the RFQ cannot exist;
  // otherwise the outcome is unknown.
  if (!sent) co_return fail(sent.error().unsent ? Kind::Unsent : Kind::Unavailable);
  // A refusal in the exchange's own error form proves that nothing was created.
  if (const unsigned code = sent->status(); code >= 400 && code <= 499) {
    auto text = co_await sent->read_body(kMaxBody);
    if (!text) co_return fail(Kind::Unavailable);
    auto parsed = util::json::ParsedText::parse(*text, body_limits());
    if (!parsed) co_return fail(Kind::Unavailable);
    const auto body = read_error_body(parsed->root());
    // A 4xx without the exchange's error body may come from something in between, so it proves
    // nothing and stays Unavailable.
    if (!body) co_return fail(Kind::Unavailable);
    CreateError declined{Kind::Declined, nullptr, std::nullopt};
    // The text is passed on only when it also decoded as a known rule; other text is dropped and
    // the failure remains Declined.
    if (body->rule) declined.rule = body->rule_text;
    co_return std::unexpected(std::move(declined));
  }
  auto answer = co_await read_answer(std::move(*sent));
  // Goes by the sentence: a body that does not parse gives InvalidResponse, while a 500, reported
  // as "Custom request failed (HTTP 500)", gives Unavailable.
  if (!answer) co_return std::unexpected(CreateError::read(std::move(answer.error())));

  auto& parsed = answer->parsed;
  // The "contract" key tells the two success forms apart: a body that has it is decoded as a
  // status, any other as an acknowledgment.
  if (parsed.root().is_object() && parsed.root().contains("contract")) {
    auto status = decode_parsed<RfqStatus>("custom_rfq_status", parsed);
    if (!status) co_return fail(Kind::InvalidResponse);
    // The requester's own id is what links the returned status to this command.
    if (status->client_rfq_id != rfq->client_rfq_id) co_return fail(Kind::StatusMismatch);
    co_return std::move(*status);
  }
  auto ack = decode_parsed<Ack>("custom_ack", parsed);
  if (!ack) co_return fail(Kind::InvalidResponse);
  if (ack->operation != "custom_rfq" || ack->update_id != rfq->update_id) {
    co_return fail(Kind::StatusMismatch);
  }
  // Looked at only after the operation and update id have matched, so a refusal of some other
  // command is not taken for this one.
  if (ack->status == "error") {
    co_return std::unexpected(CreateError{Kind::Refused, std::make_shared<const Ack>(std::move(*ack)), std::nullopt});
  }
  // Without an id there is nothing to read back, so the creation cannot be confirmed.
  if (!ack->rfq_id) co_return fail(Kind::StatusMismatch);
  // Waits for accept_lock_ like any other status read, and reconciles the latch on the way.
  auto status = co_await request(*ack->rfq_id, credential);
  if (!status) co_return std::unexpected(CreateError::read(std::move(status.error())));
  // request has already compared the RFQ id; the new test here is that the RFQ carries the client
  // id of this command.
  if (status->rfq_id != *ack->rfq_id || status->client_rfq_id != rfq->client_rfq_id) {
    co_return fail(Kind::StatusMismatch);
  }
  co_return std::move(*status);
}

asio::awaitable<util::Result<RfqsPage>> Gateway::requests(std::optional<std::string> cursor,
                                                          Credential credential) {
  // Built only to be checked against the schema; the URL is put together separately by page. The
  // limit of 50 stands in both places and must be changed in both.
  nlohmann::json query{{"limit", 50}};
  if (cursor) query["cursor"] = *cursor;
  if (auto valid = schema::validate("custom_rfqs_request", query); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Listing takes no accept lock and does not reconcile the latch, so a pending accept stays
  // pending whatever the page shows.
  auto message = co_await read(page("/custom-rfqs", cursor, 50), "custom_rfqs_page", credential);
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto* listing = std::get_if<RfqsPage>(&*message);
  if (listing == nullptr) co_return util::fail("Invalid custom requests page");
  co_return std::move(*listing);
}

}  // namespace exchange::custom::gateway
