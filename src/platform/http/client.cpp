/*
 * Sends HTTP/1.1 requests over plain TCP or verified TLS, directly or through a proxy's CONNECT
 * tunnel, and hands back answers whose bodies are read piece by piece. A client is created first,
 * which fixes its TLS context and proxy settings; each send then checks the URL, builds the head,
 * takes a pooled connection or opens one, writes, and reads the answer's head. The response owns
 * the connection from there until its body ends, when it may return to the client's pool, or until
 * an upgrade hands it to the caller. One deadline, set when the send starts, bounds all of these
 * steps, body included. The pool is shared between requests and guarded by a mutex. Failures come
 * back as sentences, and a send also says whether the request could have reached the server.
 */
#include "platform/http/client.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <map>
#include <mutex>

#include "platform/http/connection.hpp"
#include "util/url/url.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// Operations awaited with this yield their error code in a tuple instead of throwing, so each
// failure can be turned into a sentence where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Size of the buffer a response body is read into, and so the most that one call of next_chunk
// returns.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
// Counted per pool key, so http and https, or proxied and direct, connections to one host each
// have their own allowance.
constexpr std::size_t kIdlePerHost = 4;
// Measured from the moment a connection was given back, not from when it was opened. Expired
// entries are only dropped when the same key is next looked up; no timer clears them.
constexpr auto kIdleLife = std::chrono::seconds(30);

constexpr std::string_view kTimedOut = "The request timed out";

// Whether an operation failed because the request's time ran out. The stream closes itself when
// its deadline passes and marks the failure as a timeout; a failure that comes once the deadline
// has passed counts too, whatever the stream made of it.
bool timed_out(const error_code& ec, Clock::time_point deadline) {
  // The error must be set in both cases: an operation that succeeds just after the deadline still
  // counts as a success.
  return ec == beast::error::timeout || (ec && Clock::now() >= deadline);
}

// Works on ASCII only and ignores the locale, so bytes above 127 pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal is given no end for the second range and would
  // otherwise read past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Header names must be HTTP tokens. An empty name, a space, a colon or a line break is refused,
// since any of these would change how the head is split into fields.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value may hold any byte but the ones that would end the line or the head.
bool is_field_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view method_text(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
    case Method::head: return "HEAD";
  }
  // Keeps the function defined for a value that no case names.
  return "GET";
}

// "[::1]" -> "::1"; other hosts unchanged.
std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  const auto address = asio::ip::make_address(std::string(bare_host(host)), ec);
  return !ec && address.is_loopback();
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes: "a:b" is 0x613A62,
  // giving 24, 19, 41, 34 and so "YTpi". Adding 2 to i, rather than subtracting from the size,
  // avoids unsigned wrap-around on inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, so "M"
  // becomes "TQ==". When the length is a multiple of three, neither branch runs.
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

util::Result<ProxySettings::Proxy> parse_proxy(const std::string& variable, std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = util::url::Url::parse(text);
  util::wipe_bytes(text.data(), text.size());
  // Names the variable but not its value, which may contain a password.
  const auto refused = util::fail("The proxy setting " + variable +
                                  " is not usable: only http://host:port proxies are supported.");
  if (!url || url->scheme() != "http" || !url->host() || url->host()->empty()) return refused;
  ProxySettings::Proxy proxy;
  proxy.host = *url->host();
  proxy.port = url->port_or_default().value_or(80);
  if (!url->username().empty() || !url->password().empty()) {
    // The URL keeps them percent-encoded; the proxy expects the plain bytes.
    std::string pair = util::url::decode_percent(url->username()) + ":" +
                       util::url::decode_percent(url->password());
    std::string header = "Basic " + base64(pair);
    util::wipe_bytes(pair.data(), pair.size());
    proxy.authorization = std::make_shared<const util::SecretBuffer>(util::SecretBuffer::take(header));
  }
  return proxy;
}

// The first variable in the given order with a non-empty value wins. An empty one counts as unset
// and lets the next name be tried; `which` is written only on a hit, so that an error can name the
// variable actually used.
std::optional<std::string> first_set(const config::EnvLookup& env,
                                     std::initializer_list<std::string_view> names,
                                     std::string& which) {
  for (const auto name : names) {
    auto value = env(name);
    if (value && !value->empty()) {
      which = std::string(name);
      return value;
    }
  }
  return std::nullopt;
}

// ---- name resolution off the I/O threads -----------------------------------------------------

asio::thread_pool& resolver_pool() {
  // Never destroyed: a lookup stuck in the system resolver must not hold up the process's exit.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

using Endpoints = std::vector<tcp::endpoint>;
using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, Endpoints)>;

asio::awaitable<util::Result<Endpoints>> resolve(std::string host, std::uint16_t port,
                                                 Clock::time_point deadline) {
  // An address literal, bracketed or not, needs no lookup and never touches the pool.
  error_code literal_error;
  const auto literal = asio::ip::make_address(std::string(bare_host(host)), literal_error);
  if (!literal_error) co_return Endpoints{tcp::endpoint(literal, port)};

  const auto executor = co_await asio::this_coro::executor;
  // Shared with the worker, so it outlives this coroutine if the deadline passes first. With room
  // for one message, try_send can store the result whether or not anyone is waiting yet. It is the
  // concurrent kind because the sender runs on a pool thread.
  auto channel = std::make_shared<ResolveChannel>(executor, 1);
  asio::post(resolver_pool(), [channel, host, port] {
    // The blocking form of resolve is used, so this context is never run; the resolver merely
    // needs one to be constructed.
    asio::io_context local;
    tcp::resolver resolver(local);
    error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    Endpoints endpoints;
    if (!ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    channel->try_send(ec, std::move(endpoints));
  });
  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Index 1 means the timer won; the lookup itself
  // cannot be interrupted and its late result is simply left in the channel.
  auto outcome = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return util::fail(std::string(kTimedOut));
  auto [ec, endpoints] = std::get<0>(std::move(outcome));
  if (ec || endpoints.empty()) co_return util::fail("Could not resolve the server's host name");
  co_return std::move(endpoints);
}

}  // namespace

// ---- proxies ----------------------------------------------------------------------------------

util::Result<ProxySettings> ProxySettings::from_env(const config::EnvLookup& env) {
  ProxySettings settings;
  std::string which;
  // A setting that cannot be used fails the whole call instead of being skipped, so requests do
  // not silently go out directly when a proxy was asked for.
  if (auto value = first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, which)) {
    auto proxy = parse_proxy(which, std::move(*value));
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    settings.https_ = std::move(*proxy);
  }
  // all_proxy serves both schemes as a fallback. The upper-case HTTP_PROXY is not consulted; under
  // CGI that name can be filled from a request's own "Proxy" header.
  if (auto value = first_set(env, {"http_proxy", "all_proxy", "ALL_PROXY"}, which)) {
    auto proxy = parse_proxy(which, std::move(*value));
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    settings.http_ = std::move(*proxy);
  }
  if (auto value = first_set(env, {"no_proxy", "NO_PROXY"}, which)) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      // Without a comma, substr above took the whole rest, and an empty view here ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      if (entry == "*") {
        settings.no_proxy_all_ = true;
        continue;
      }
      if (!entry.empty() && entry.front() != '[') {
        // "host:port" loses its port; a bare IPv6 address has several colons and keeps them.
        const auto colon = entry.rfind(':');
        // The first and last colon being the same one means there is just one: "example.com:8080"
        // becomes "example.com", while "::1" stays whole.
        if (colon != std::string_view::npos && entry.find(':') == colon) entry = entry.substr(0, colon);
      } else if (const auto close = entry.find(']'); close != std::string_view::npos) {
        // Takes what stands between the brackets and drops the rest, so "[::1]:8080" becomes
        // "::1", the same form bare_host gives the target in for_target.
        entry = entry.substr(1, close - 1);
      }
      // ".example.com" and "example.com" thus mean the same: the domain itself and everything
      // below it.
      if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
      // Entries are stored in lower case because for_target lowers the host before comparing. An
      // empty entry is left out, as it would match every name that ends in a dot.
      if (!entry.empty()) settings.no_proxy_.push_back(lower(entry));
    }
  }
  return settings;
}

// Returns null when the target is to be reached directly: loopback hosts, anything under a "*"
// entry, names matched by the list, or a scheme with no proxy set. The pointer refers into this
// object and must not outlive it.
const ProxySettings::Proxy* ProxySettings::for_target(std::string_view scheme,
                                                      std::string_view host) const {
  if (is_loopback(host) || no_proxy_all_) return nullptr;
  const std::string name = lower(bare_host(host));
  for (const auto& entry : no_proxy_) {
    if (name == entry) return nullptr;
    // A suffix counts only at a label boundary. With the entry "example.com", "api.example.com"
    // has a dot at index 15 - 11 - 1 = 3 and matches; "badexample.com" has a 'd' at index 2 and
    // does not.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return nullptr;
    }
  }
  const auto& proxy = scheme == "https" ? https_ : http_;
  return proxy ? &*proxy : nullptr;
}

// ---- requests -----------------------------------------------------------------------------------

void Request::add_header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value), {}, false});
}

// The value is kept in the secret field and the plain one left empty; the flag tells try_send
// which of the two to write.
void Request::add_sensitive_header(std::string name, util::SecretBuffer value) {
  headers_.push_back(Header{std::move(name), {}, std::move(value), true});
}

void Request::set_body(std::string body, std::string content_type) {
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

// ---- the client ---------------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  ProxySettings proxies;
  ssl::context tls{ssl::context::tls_client};

  // A pooled connection and the time it was given back. The entry owns the connection, so erasing
  // it closes the socket.
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  // Guards `idle` only. The other members are filled in by Client::create before the client is
  // handed out.
  std::mutex mutex;
  std::multimap<std::string, Idle> idle;

  // An idle connection to `key` that the server has not closed meanwhile, or null.
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    auto [first, last] = idle.equal_range(key);
    while (first != last) {
      // Taken out of the map before it is checked, so a connection that is too old or fails the
      // probe is dropped on `continue` and is not examined again.
      auto entry = std::move(first->second);
      first = idle.erase(first);
      if (now - entry.since > kIdleLife) continue;
      pollfd probe{entry.connection->lowest().socket().native_handle(), POLLIN, 0};
      // An idle connection has nothing to say: readable means closed (or broken).
      if (::poll(&probe, 1, 0) != 0) continue;
      return std::move(entry.connection);
    }
    return nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> connection) {
    // Lifts the finished request's deadline, which would otherwise still apply to the stream while
    // it sits in the pool. try_send sets a new one on reuse.
    connection->lowest().expires_never();
    std::lock_guard lock(mutex);
    // When the key is full, the connection is not stored and closes as the parameter goes out of
    // scope.
    if (idle.count(key) >= kIdlePerHost) return;
    idle.emplace(key, Idle{std::move(connection), Clock::now()});
  }

  asio::awaitable<util::Result<std::unique_ptr<Connection>>> connect(
      const util::url::Url& url, Clock::time_point deadline);
};

// Everything a response needs while its body is being read. It lives on the heap behind the
// Response, so moving a Response leaves the parser and the buffer in place.
struct Response::State {
  // Weak, so that an unread response does not keep the client alive. If the client is gone by the
  // time the body ends, the connection is closed instead of pooled.
  std::weak_ptr<Client::Impl> client;
  std::string pool_key;
  std::unique_ptr<Connection> connection;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, kChunk> piece{};
  bool finished = false;
  Clock::time_point deadline;  // the request's

  // The body is complete: the connection goes back to the pool when the server keeps it open.
  void finish() {
    finished = true;
    auto owner = client.lock();
    // Bytes still in the buffer lie beyond this answer and would be taken as the start of the next
    // one, so such a connection is not reused. Neither is one that switched protocols.
    if (owner && connection && parser.keep_alive() && parser.get().result_int() != 101 &&
        connection->buffer.size() == 0) {
      owner->give_back(pool_key, std::move(connection));
    }
    connection.reset();
  }
};

namespace {

// Runs one stream operation on whichever stream the connection holds.
template <typename F>
auto on_stream(Connection& connection, F&& operation) {
  // Exactly one of the two streams is held once connecting is done, as connect resets the TCP one
  // after moving it into TLS. The operation is compiled for both and must return the same type for
  // each.
  return connection.tls ? operation(*connection.tls) : operation(*connection.tcp);
}

std::string tls_refusal(SSL* handle) {
  const long verdict = SSL_get_verify_result(handle);
  std::string sentence = "The server's TLS certificate was refused";
  // A verdict of OK adds no reason, which leaves the plain sentence.
  if (verdict != X509_V_OK) {
    sentence += ": ";
    sentence += X509_verify_cert_error_string(verdict);
  }
  return sentence;
}

}  // namespace

asio::awaitable<util::Result<std::unique_ptr<Connection>>> Client::Impl::connect(
    const util::url::Url& url, Clock::time_point deadline) {
  // Both dereferences rely on try_send having checked that the URL has a host and an http or https
  // scheme, which has a default port.
  const std::string& host = *url.host();
  const std::uint16_t port = *url.port_or_default();
  const ProxySettings::Proxy* proxy =
      options.use_proxy ? proxies.for_target(url.scheme(), host) : nullptr;

  // With a proxy only the proxy's own name is resolved here; the target's name goes to it in the
  // CONNECT line.
  auto endpoints = co_await resolve(proxy ? proxy->host : host, proxy ? proxy->port : port, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  // The connection is made on the strand of the request's coroutine. A pooled connection serves
  // one request at a time, and each operation's handlers (its deadline's too) run on the executor
  // of the coroutine that started it.
  auto connection = std::make_unique<Connection>();
  beast::tcp_stream& stream = connection->tcp.emplace(co_await asio::this_coro::executor);
  // Set once and not renewed, so connecting, the tunnel and the handshake share the time that is
  // left.
  stream.expires_at(deadline);
  {
    auto [ec, ignored] = co_await stream.async_connect(*endpoints, kTuple);
    if (timed_out(ec, deadline)) co_return util::fail(std::string(kTimedOut));
    if (ec) {
      co_return util::fail(proxy ? "Could not connect to the proxy" : "Could not connect to the server");
    }
    // Requests and answers are written whole; waiting to coalesce them only adds latency.
    error_code option_error;
    stream.socket().set_option(tcp::no_delay(true), option_error);
  }

  // The tunnel is used for http targets as well as https ones, so try_send writes the same
  // path-only request line with or without a proxy.
  if (proxy != nullptr) {
    const std::string authority = host + ":" + std::to_string(port);
    std::string head;
    // Reserved up front so that appending the credentials never reallocates and leaves a copy
    // behind. The fixed text takes 52 bytes of the 128, and the authority appears twice.
    head.reserve(128 + 2 * authority.size() +
                 (proxy->authorization ? proxy->authorization->size() : 0));
    head += "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy->authorization) {
      head += "Proxy-Authorization: ";
      head += proxy->authorization->view();
      head += "\r\n";
    }
    head += "\r\n";
    util::SecretBuffer wiped = util::SecretBuffer::take(head);
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(wiped.view()), kTuple);
    if (timed_out(write_error, deadline)) co_return util::fail(std::string(kTimedOut));
    if (write_error) co_return util::fail("Could not connect through the proxy");
    bhttp::response_parser<bhttp::empty_body> answer;
    // A successful answer to CONNECT has no body, whatever length its header fields claim; what
    // follows the head belongs to the tunnel.
    answer.skip(true);
    auto [read_error, read] =
        co_await bhttp::async_read_header(stream, connection->buffer, answer, kTuple);
    if (timed_out(read_error, deadline)) co_return util::fail(std::string(kTimedOut));
    if (read_error) co_return util::fail("Could not connect through the proxy");
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299) {
      co_return util::fail("The proxy refused the tunnel (HTTP " + std::to_string(status) + ")");
    }
    // Nothing has been sent through the tunnel yet, so the target has nothing to answer. The same
    // buffer later receives the answer's head, and leftover bytes would be parsed as part of it.
    if (connection->buffer.size() != 0) co_return util::fail("Could not connect through the proxy");
  }

  if (url.scheme() == "https") {
    // `stream` refers to the object inside connection->tcp, so it must not be used after the reset
    // below; from here on everything goes through `secure`.
    auto& secure = connection->tls.emplace(std::move(stream), tls);
    connection->tcp.reset();
    // The check against the certificate needs the address without its brackets. literal_error is
    // set when the host is a name, and both choices below depend on it.
    const std::string name(bare_host(host));
    error_code literal_error;
    asio::ip::make_address(name, literal_error);
    // Server name indication carries host names only, never addresses.
    if (literal_error && SSL_set_tlsext_host_name(secure.native_handle(), name.c_str()) != 1) {
      co_return util::fail("The TLS handshake could not be prepared");
    }
    secure.set_verify_mode(ssl::verify_peer);
    // OpenSSL's own check of the name or address, so that a refusal says what did not match.
    const bool named = literal_error
                           ? SSL_set1_host(secure.native_handle(), name.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(secure.native_handle()),
                                                           name.c_str()) == 1;
    if (!named) co_return util::fail("The TLS handshake could not be prepared");
    auto [ec] = co_await secure.async_handshake(ssl::stream_base::client, kTuple);
    if (timed_out(ec, deadline)) co_return util::fail(std::string(kTimedOut));
    if (ec) {
      // Only a refused certificate gets a detailed reason; other handshake failures share one
      // general sentence.
      if (ec.category() == asio::error::get_ssl_category() &&
          ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        co_return util::fail(tls_refusal(secure.native_handle()));
      }
      co_return util::fail("The TLS handshake with the server failed");
    }
  }
  co_return std::move(connection);
}

util::Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  try {
    // The calls on the context throw on failure, which the catch turns into a result. The extra
    // trust anchor is added to the system's own certificates and does not replace them.
    SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
    impl->tls.set_default_verify_paths();
    impl->tls.set_verify_mode(ssl::verify_peer);
    if (!options.extra_trust_anchor_pem.empty()) {
      impl->tls.add_certificate_authority(asio::buffer(options.extra_trust_anchor_pem));
    }
  } catch (const std::exception&) {
    return util::fail("Could not set up TLS for the HTTP client");
  }
  if (options.use_proxy) {
    // The environment is read once, here; later changes to it do not affect this client. Without
    // use_proxy it is not read at all.
    auto proxies = ProxySettings::from_env(options.env);
    if (!proxies) return std::unexpected(std::move(proxies.error()));
    impl->proxies = std::move(*proxies);
  }
  // Moved last, because the trust anchor and the environment lookup above are still read from it.
  impl->options = std::move(options);
  return std::make_shared<Client>(std::move(impl));
}

// Wipes the capacity and not just the size, which also covers bytes left behind a text that was
// shortened.
Request::~Request() { util::wipe_bytes(body_.data(), body_.capacity()); }

// For callers who do not need to know whether the request could have reached the server; that flag
// is dropped here.
asio::awaitable<util::Result<Response>> Client::send(Request request) {
  auto sent = co_await try_send(std::move(request));
  if (!sent) co_return util::fail(std::move(sent.error().sentence));
  co_return std::move(*sent);
}

asio::awaitable<std::expected<Response, SendFailure>> Client::try_send(Request request) {
  // Before the first byte is written nothing can have reached the server.
  const auto unsent = [](std::string sentence) {
    // The flag is true when the request certainly never left, so that sending it again cannot make
    // the server act twice. `failed` below says false, for every error from the first write on.
    return std::unexpected(SendFailure{std::move(sentence), true});
  };
  const auto failed = [](std::string sentence) {
    return std::unexpected(SendFailure{std::move(sentence), false});
  };
  // Starts before the URL is parsed and is kept in the response, so a slow body uses up the same
  // allowance as connecting did.
  const auto deadline = Clock::now() + request.timeout_.value_or(impl_->options.timeout);
  auto url = util::url::Url::parse(request.url_);
  if (!url) co_return unsent("The request URL is not valid");
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->host() || url->host()->empty()) {
    co_return unsent("The request URL must be an http or https URL with a host");
  }
  if (!url->username().empty() || !url->password().empty()) {
    co_return unsent("The request URL must not carry a user name or password");
  }

  // The head is written by hand, into a buffer that is wiped once sent.
  // Reserved once, so that no reallocation leaves a copy of a sensitive value behind unwiped.
  std::size_t room = 256 + url->path().size() + url->query().value_or("").size() +
                     url->host()->size() + request.content_type_.size();
  for (const auto& header : request.headers_) {
    // The 4 covers the ": " and the line end of each header. The 256 above covers the fixed parts,
    // which come to less than 100 bytes even with a five-digit port and a twenty-digit length.
    room += header.name.size() + header.value.size() + header.secret.size() + 4;
  }
  std::string head;
  head.reserve(room);
  head += method_text(request.method_);
  head += ' ';
  head += url->path();
  if (url->query()) {
    head += '?';
    head += *url->query();
  }
  head += " HTTP/1.1\r\nHost: ";
  head += *url->host();
  // Written only when the URL names a port, whereas the pool key always contains one.
  if (url->port()) head += ":" + std::to_string(*url->port());
  head += "\r\n";
  for (const auto& header : request.headers_) {
    const std::string_view value = header.sensitive ? header.secret.view() : header.value;
    // Checked before anything is appended, as a line break in a value would let it start a header
    // of its own. The head may already hold earlier secrets, hence the wipe before leaving.
    if (!is_token(header.name) || !is_field_value(value)) {
      util::wipe_bytes(head.data(), head.size());
      co_return unsent("The request has a header that cannot be sent");
    }
    head += header.name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!request.content_type_.empty()) {
    if (!is_field_value(request.content_type_)) {
      util::wipe_bytes(head.data(), head.size());
      co_return unsent("The request has a header that cannot be sent");
    }
    head += "Content-Type: " + request.content_type_ + "\r\n";
  }
  // POST and PUT state a length even when it is 0, so the server does not have to guess whether a
  // body follows. Other methods do so only when they have a body.
  if (!request.body_.empty() || request.method_ == Method::post || request.method_ == Method::put) {
    head += "Content-Length: " + std::to_string(request.body_.size()) + "\r\n";
  }
  head += "\r\n";
  const util::SecretBuffer wire_head = util::SecretBuffer::take(head);
  request.headers_.clear();  // wipes the sensitive values now

  const std::string proxy_mark =
      impl_->options.use_proxy && impl_->proxies.for_target(url->scheme(), *url->host()) ? "|proxy"
                                                                                         : "";
  std::string key = url->scheme() + "://" + *url->host() + ":" +
                    std::to_string(*url->port_or_default()) + proxy_mark;
  auto connection = impl_->take_idle(key);
  if (!connection) {
    auto fresh = co_await impl_->connect(*url, deadline);
    if (!fresh) co_return unsent(std::move(fresh.error()));
    connection = std::move(*fresh);
  }
  // Needed for both kinds: a pooled connection comes back with no deadline at all.
  connection->lowest().expires_at(deadline);

  {
    // Head and body go out in one gathered write without being joined. Both buffers only point at
    // wire_head and the request, which stay alive in this coroutine until the write is over.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(wire_head.view()),
                                                   asio::buffer(request.body_)};
    auto [ec, written] = co_await on_stream(*connection, [&](auto& stream) {
      return asio::async_write(stream, pieces, kTuple);
    });
    // A failed write may still have delivered part of the request, so this is reported as possibly
    // sent. It is not retried here, even when the connection came from the pool.
    if (timed_out(ec, deadline)) co_return failed(std::string(kTimedOut));
    if (ec) co_return failed("The request could not be sent");
  }

  auto state = std::make_unique<Response::State>();
  state->client = impl_;
  state->pool_key = std::move(key);
  state->deadline = deadline;
  state->parser.header_limit(kMaxHead);
  // Lifts the parser's built-in limit, so long streams can be read through next_chunk; read_body
  // applies the caller's own cap instead.
  state->parser.body_limit(boost::none);
  if (request.method_ == Method::head) state->parser.skip(true);  // the answer has no body
  {
    auto [ec, read] = co_await on_stream(*connection, [&](auto& stream) {
      return bhttp::async_read_header(stream, connection->buffer, state->parser, kTuple);
    });
    if (timed_out(ec, deadline)) co_return failed(std::string(kTimedOut));
    if (ec) co_return failed("No answer came from the server");
  }
  state->connection = std::move(connection);
  // An answer without a body gives its connection back at once, without waiting for a call to
  // next_chunk. A 101 is left alone because take_upgraded still needs the connection.
  if (state->parser.get().result_int() != 101 && state->parser.is_done()) state->finish();
  co_return Response(std::move(state));
}

// ---- responses ----------------------------------------------------------------------------------

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, because destroying the unique_ptr needs its full
// definition.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return state_->parser.get().result_int(); }

// Gives a copy of the first field with that name; later fields of the same name are not reported.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& field : state_->parser.get()) {
    if (equals_ignoring_case(field.name_string(), name)) return std::string(field.value());
  }
  return std::nullopt;
}

// Returns the next piece of the body, or an empty optional at its end. The end has to be reached
// for the connection to be pooled: a response dropped earlier closes it.
asio::awaitable<util::Result<std::optional<std::string>>> Response::next_chunk() {
  State& state = *state_;
  for (;;) {
    if (state.finished || state.parser.is_done()) {
      if (!state.finished) state.finish();
      co_return std::optional<std::string>();
    }
    if (!state.connection) co_return util::fail("The answer could not be read to its end");
    auto& body = state.parser.get().body();
    // The parser moves these two along as it writes, so they are set afresh before each read.
    body.data = state.piece.data();
    body.size = state.piece.size();
    auto [ec, read] = co_await on_stream(*state.connection, [&](auto& stream) {
      return bhttp::async_read_some(stream, state.connection->buffer, state.parser, kTuple);
    });
    // need_buffer only means that the piece is full and more may follow, so it is not a failure.
    if (ec && ec != bhttp::error::need_buffer) {
      state.connection.reset();
      state.finished = true;
      if (timed_out(ec, state.deadline)) co_return util::fail(std::string(kTimedOut));
      co_return util::fail("The answer could not be read to its end");
    }
    // The size now holds the room left over: 16384 with 15384 still free means 1000 bytes arrived.
    // Zero is possible, for instance when only chunk framing was read, and the loop then reads on.
    const std::size_t got = state.piece.size() - state.parser.get().body().size;
    if (got != 0) co_return std::optional<std::string>(std::in_place, state.piece.data(), got);
  }
}

asio::awaitable<std::expected<std::string, BodyError>> Response::read_body(std::size_t cap) {
  std::string body;
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return std::unexpected(BodyError{BodyError::Kind::failed, std::move(piece.error())});
    if (!*piece) co_return body;
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 100 and 90
    // bytes held, a piece of 10 is accepted and one of 11 is refused.
    if ((*piece)->size() > cap - body.size()) {
      state_->connection.reset();  // the rest is never read; the connection cannot be reused
      state_->finished = true;
      co_return std::unexpected(BodyError{
          BodyError::Kind::too_large, "The answer is larger than " + std::to_string(cap) + " bytes"});
    }
    body += **piece;
  }
}

// Hands the connection over after a 101 answer. It works once: the response gives up its
// connection, so a second call fails.
util::Result<std::shared_ptr<Connection>> Response::take_upgraded() {
  if (status() != 101 || !state_->connection) {
    return util::fail("The server did not switch protocols");
  }
  state_->finished = true;
  // The request's deadline must not cut off the new protocol. Bytes of it that arrived along with
  // the head are still in the connection's buffer, so the new owner has to read those first.
  state_->connection->lowest().expires_never();
  return std::shared_ptr<Connection>(std::move(state_->connection));
}

}  // namespace platform::http
