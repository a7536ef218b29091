#pragma once

// Test peers on 127.0.0.1: a scripted HTTP/1.1 server (plain or TLS, keep-alive), a small CONNECT
// proxy that sends every tunnel to one loopback port, and a test certificate authority made with
// the `openssl` command. Each peer runs on a thread of its own; nothing here reaches any address
// outside 127.0.0.0/8.

#include <stdlib.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One request as the server read it. Header names are lower case.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string head;  // the head's raw text as received
  std::string server_name;  // the TLS server name indication, when there was one
};

// What the server does with one request.
struct Reply {
  std::string bytes;  // written as they are (head and body)
  // After writing: hold the connection open this long, then close it.
  std::optional<std::chrono::milliseconds> stall;
  bool close = false;  // close right after writing
};

inline Reply json_reply(unsigned status, std::string body,
                        std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  return Reply{head + "\r\n" + body, std::nullopt, false};
}

// A JSON text padded with trailing blanks to exactly `size` bytes (JSON allows blanks after the
// value), for the byte-exact body caps: a body of the cap is read whole, one byte more is not.
inline std::string padded_json(std::string text, std::size_t size) {
  if (text.size() > size) throw std::invalid_argument("padded_json: the text is longer than the size");
  text.append(size - text.size(), ' ');
  return text;
}

// An answer whose head announces `announced` body bytes but which sends only `body` and closes
// the connection: a body cut in the middle.
inline Reply cut_reply(unsigned status, std::string body, std::size_t announced) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  return Reply{head + body, std::nullopt, true};
}

// A plain answer with any content type (or none) and body.
inline Reply text_reply(unsigned status, std::string body, std::string content_type = "text/plain") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Reply{head + body, std::nullopt, false};
}

using Script = std::function<Reply(const Received&)>;

// A certificate authority and server certificates, made in a temporary directory at test time.
class TestCa {
 public:
  TestCa() {
    char pattern[] = "/tmp/veltrano-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string script = R"(set -e
cd ")" + dir_.string() + R"("
cat > ca.cnf <<'EOF'
[ca]
default_ca = tca
[tca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
EOF
touch index.txt
echo 01 > serial
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj /CN=Veltrano-Test-CA -days 2 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$2" -addext "subjectAltName=$3"
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
    -startdate "$4" -enddate "$5" -notext
}
now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+1 day' +%Y%m%d%H%M%SZ)
issue good localhost "DNS:localhost,DNS:exchange.invalid,IP:127.0.0.1" "$now" "$later"
issue other other.invalid "DNS:other.invalid" "$now" "$later"
issue expired localhost "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20210101000000Z
)";
    const auto script_path = dir_ / "make.sh";
    std::ofstream(script_path) << script;
    const std::string command = "bash " + script_path.string() + " >" + (dir_ / "log").string() + " 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  ~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_pem() const { return read("ca.pem"); }
  // "good" (localhost, exchange.invalid, 127.0.0.1), "other" (other.invalid), "expired".
  std::string cert(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

 private:
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::filesystem::path dir_;
};

// Runs an io_context on its own thread until destroyed.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer() { stop(); }

  std::uint16_t port() const { return port_; }

 protected:
  void start(tcp::acceptor& acceptor) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    thread_ = std::thread([this] { context_.run(); });
  }
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context context_;

 private:
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A scripted HTTP/1.1 server: every request is recorded and answered by the script. Connections
// are kept open between requests unless a reply closes them.
class Server : public Peer {
 public:
  // Plain HTTP; with a certificate and key, HTTPS.
  explicit Server(Script script, std::optional<std::pair<std::string, std::string>> tls = {})
      : script_(std::move(script)), acceptor_(context_) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->first);
      tls_->use_private_key_file(tls->second, asio::ssl::context::pem);
    }
    asio::co_spawn(context_, accept(), asio::detached);
    start(acceptor_);
  }
  ~Server() override { stop(); }

  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t connections() const { return connections_.load(); }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++connections_;
      if (tls_) {
        asio::co_spawn(context_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve_stream(*stream, name != nullptr ? name : "");
  }

  asio::awaitable<void> serve(tcp::socket socket) { co_await serve_stream(socket, ""); }

  template <typename Stream>
  asio::awaitable<void> serve_stream(Stream& stream, std::string server_name) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, read] = co_await beast::http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      const auto& message = parser.get();
      Received received;
      received.method = std::string(message.method_string());
      received.target = std::string(message.target());
      for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        received.headers[name] = std::string(field.value());
        received.head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
      }
      received.body = message.body();
      received.server_name = server_name;
      Script script;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        script = script_;
      }
      const Reply reply = script(received);
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(reply.bytes), kTuple);
      if (write_error) co_return;
      if (reply.stall) {
        asio::steady_timer timer(context_, *reply.stall);
        co_await timer.async_wait(kTuple);
        co_return;
      }
      if (reply.close) co_return;
    }
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Received> received_;
  std::atomic<std::size_t> connections_{0};
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
};

// A CONNECT proxy that sends every tunnel to 127.0.0.1:`upstream`, whatever host was asked for,
// and records the authority of each CONNECT line.
class ConnectProxy : public Peer {
 public:
  explicit ConnectProxy(std::uint16_t upstream) : upstream_(upstream), acceptor_(context_) {
    asio::co_spawn(context_, accept(), asio::detached);
    start(acceptor_);
  }
  ~ConnectProxy() override { stop(); }

  std::vector<std::string> tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(context_, tunnel(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> tunnel(std::shared_ptr<tcp::socket> client) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (ec) co_return;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    if (!line.starts_with("CONNECT ")) co_return;
    {
      std::lock_guard lock(mutex_);
      tunnels_.push_back(line.substr(8, line.rfind(' ') - 8));
    }
    auto server = std::make_shared<tcp::socket>(context_);
    auto [connect_error] = co_await server->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_), kTuple);
    if (connect_error) co_return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), kTuple);
    asio::co_spawn(context_, relay(client, server), asio::detached);
    co_await relay(server, client);
  }

  static asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> data{};
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), kTuple);
      if (ec) break;
      auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(data.data(), n), kTuple);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t upstream_;
  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  tcp::acceptor acceptor_;
};

}  // namespace loopback
