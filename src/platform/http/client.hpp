#pragma once

// The program's HTTP/1.1 client (TLS through OpenSSL). Every request is bounded by one total time
// limit, from the start of the connection to the last byte of the answer's body; redirects are
// never followed (a 3xx answer is returned like any other); bodies are read piece by piece, so a
// caller can stop at its own cap. Host names are resolved on threads of their own, never on the
// I/O threads. Proxies come from the environment (https_proxy, http_proxy, all_proxy, no_proxy;
// the tunnel is an HTTP CONNECT), loopback hosts are always reached directly, and a client can be
// built without any proxy. Values of headers marked sensitive never appear in an error text, and
// the buffers that held them are wiped when freed. Idle connections are kept for reuse.
//
// The Boost.Beast and Asio SSL machinery stays inside client.cpp; only the WebSocket code that
// takes over an upgraded connection includes "platform/http/connection.hpp".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "platform/http/method.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace platform::http {

// The proxies a client uses, read once when it is built.
class ProxySettings {
 public:
  struct Proxy {
    std::string host;  // as the URL parser writes it ("[::1]" keeps its brackets)
    std::uint16_t port = 0;
    // "Basic …" when the proxy URL carries a user name or password.
    std::shared_ptr<const util::SecretBuffer> authorization;
  };

  // No proxy at all.
  ProxySettings() = default;

  // https targets: https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY; http targets: http_proxy
  // (lower case only: HTTP_PROXY can be set by a request in CGI environments), then all_proxy,
  // ALL_PROXY. Empty values count as unset. A proxy URL is "http://[user[:password]@]host[:port]"
  // (a bare "host:port" is read as http); any other scheme is refused. no_proxy / NO_PROXY: a
  // comma-separated list of host names (each also matching its subdomains; a leading "." is
  // ignored), IP addresses, or "*" for every host; ports in entries are ignored.
  static util::Result<ProxySettings> from_env(const config::EnvLookup& env);

  // The proxy for a request to this host ("[::1]" with brackets), or null to connect directly.
  // Loopback hosts ("localhost", 127.0.0.0/8, [::1]) are always direct.
  const Proxy* for_target(std::string_view scheme, std::string_view host) const;

 private:
  std::optional<Proxy> https_;
  std::optional<Proxy> http_;
  std::vector<std::string> no_proxy_;
  bool no_proxy_all_ = false;
};

struct ClientOptions {
  // Total limit of each request, from connecting to the last byte of the body.
  std::chrono::milliseconds timeout{30'000};
  // False: every request goes directly to its host, whatever the environment says.
  bool use_proxy = true;
  // Where the proxy settings are read when `use_proxy` is true.
  config::EnvLookup env = config::process_env;
  // One more trust anchor (PEM), besides the system's trust store; used by tests.
  std::string extra_trust_anchor_pem;
};

class Request {
 public:
  // `url` is parsed when the request is sent, by the program's one URL parser.
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  // The body is wiped: it may carry secrets (a sign-in code, a verifier).
  ~Request();

  void add_header(std::string name, std::string value);
  // The value never appears in an error text and its buffer is wiped when freed.
  void add_sensitive_header(std::string name, util::SecretBuffer value);
  void set_body(std::string body, std::string content_type);
  // Replaces the client's total limit for this request alone.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

 private:
  friend class Client;
  struct Header {
    std::string name;
    std::string value;
    util::SecretBuffer secret;
    bool sensitive = false;
  };

  Method method_;
  std::string url_;
  std::vector<Header> headers_;
  std::string body_;
  std::string content_type_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// Why a body could not be read whole.
struct BodyError {
  enum class Kind { too_large, failed };
  Kind kind = Kind::failed;
  std::string sentence;
};

struct Connection;  // connection.hpp

// Why a request got no answer head. `unsent`: not one byte of the request was written (the URL or
// a header was refused, or the name lookup, the connection, the proxy tunnel or the TLS handshake
// failed, time limit included), so the server cannot have acted on it. Otherwise the request may
// have reached the server, whole or in part.
struct SendFailure {
  std::string sentence;
  bool unsent = false;
};

// The head of an answer; its body is read afterwards, within the request's time limit.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  // The first value of the header (names compared ignoring ASCII case), or nothing.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrives; nothing once the body is complete. A read that fails
  // or reaches the time limit gives a sentence.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next_chunk();

  // The whole body, stopping as soon as more than `cap` bytes have arrived (too_large).
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t cap);

  // After a 101 answer: the raw connection, with any bytes already read past the head, for the
  // protocol the server switched to. Anything else is refused.
  util::Result<std::shared_ptr<Connection>> take_upgraded();

 private:
  friend class Client;
  struct State;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Client {
 public:
  // Fails when the TLS setup or the proxy settings cannot be used. Sockets and timers live on the
  // executor of the coroutine that sends the request.
  static util::Result<std::shared_ptr<Client>> create(ClientOptions options = {});

  // Sends the request and waits for the answer's head. A failure to connect (name, proxy, TLS,
  // time limit) or to send, or no head, gives one sentence.
  boost::asio::awaitable<util::Result<Response>> send(Request request);
  // The same, telling a request that never left apart from one that may have.
  boost::asio::awaitable<std::expected<Response, SendFailure>> try_send(Request request);

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
