#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <optional>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct Routes {
  std::vector<Route> routes;
  ServerOptions options;
};

// The route for a request, or the status that refuses it (404 or 405).
std::expected<const Route*, unsigned> route_for(const Routes& table, std::string_view method,
                                                std::string_view target) {
  const auto query = target.find('?');
  const auto path = query == std::string_view::npos ? target : target.substr(0, query);
  bool known_path = false;
  for (const auto& route : table.routes) {
    if (route.path != path) continue;
    known_path = true;
    if (route.method == method) return &route;
  }
  return std::unexpected(known_path ? 405u : 404u);
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, const ServerResponse& answer,
                                     bool keep_alive, std::chrono::milliseconds limit) {
  bhttp::response<bhttp::string_body> response;
  response.version(11);
  response.result(answer.status);
  if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(limit);
  co_await bhttp::async_write(stream, response, kTuple);
}

// The header fields of a request head as sent: each value without the blanks that follow the
// colon, everything else (trailing blanks too) kept.
std::vector<std::pair<std::string, std::string>> raw_fields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    const auto end = head.find("\r\n", start + 2);
    const auto line = head.substr(start + 2, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - start - 2);
    start = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

constexpr std::size_t kHeadLimit = 16384;

// Serves one connection until its peer closes it, it stays idle too long, or a request cannot be
// read. Requests are answered in order, one at a time.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Routes> table) {
  beast::tcp_stream stream(std::move(socket));
  std::string pending;  // bytes read and not parsed yet
  const auto limit = table->options.idle_limit;
  for (;;) {
    // The head, kept as sent (the parser trims field values).
    stream.expires_after(limit);
    std::size_t head_end;
    bool open = true;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kHeadLimit) {
        open = false;
        break;
      }
      char chunk[4096];
      const auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (error) {
        open = false;
        break;
      }
      pending.append(chunk, n);
    }
    if (!open) break;
    const std::string head = pending.substr(0, head_end + 4);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(table->options.body_limit);
    beast::error_code error;
    const auto used = parser.put(asio::buffer(head), error);
    if (!error && (used != head.size() || !parser.is_header_done())) break;
    beast::flat_buffer buffer;
    if (!error) {
      const auto rest = pending.size() - head.size();
      asio::buffer_copy(buffer.prepare(rest), asio::buffer(pending.data() + head.size(), rest));
      buffer.commit(rest);
      pending.clear();
      if (!parser.is_done()) {
        const auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        (void)read_bytes;
        error = read_error;
      }
    }
    if (error == bhttp::error::body_limit) {
      const ServerResponse too_large{413, {}, {}};
      co_await write_response(stream, too_large, false, limit);
      break;
    }
    if (error) break;
    // Bytes of the next request already read.
    const auto left = buffer.data();
    pending.assign(static_cast<const char*>(left.data()), left.size());

    auto message = parser.release();
    const bool keep_alive = message.keep_alive();
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers = raw_fields(head.substr(0, head_end));
    request.body = std::move(message.body());

    ServerResponse answer;
    const auto route = route_for(*table, request.method, request.target);
    if (route) {
      answer = co_await (*route)->handler(std::move(request));
    } else {
      answer.status = route.error();
    }
    co_await write_response(stream, answer, keep_alive, limit);
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

const std::string* ServerRequest::first(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return &value;
  }
  return nullptr;
}

struct LoopbackServer::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::cancellation_signal stop;  // emitted only on `strand`
  bool serving = false;
};

namespace {

asio::awaitable<void> accept_connections(std::shared_ptr<LoopbackServer::State> state,
                                         std::shared_ptr<const Routes> table) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kTuple);
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (error) continue;  // one failed accept (the peer gave up, descriptors short) is skipped
    const auto executor = socket.get_executor();
    asio::co_spawn(asio::make_strand(executor), serve_connection(std::move(socket), table),
                   asio::detached);
  }
}

}  // namespace

std::expected<std::unique_ptr<LoopbackServer>, LoopbackServer::BindError> LoopbackServer::bind(
    asio::any_io_executor executor, ServerOptions options) {
  auto state = std::make_shared<State>(std::move(executor));
  beast::error_code error;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(where.protocol(), error);
  if (!error) state->acceptor.bind(where, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(BindError::bind);
  const auto local = state->acceptor.local_endpoint(error);
  if (error || local.port() == 0) return std::unexpected(BindError::port);
  auto server = std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state), local.port()));
  server->options_ = options;
  return server;
}

void LoopbackServer::serve(std::vector<Route> routes) {
  if (state_->serving) return;
  state_->serving = true;
  auto table = std::make_shared<const Routes>(Routes{std::move(routes), options_});
  asio::co_spawn(state_->strand, accept_connections(state_, std::move(table)),
                 asio::bind_cancellation_slot(state_->stop.slot(), asio::detached));
}

LoopbackServer::~LoopbackServer() {
  // Taking the socket out of the listening state makes the system refuse new connections at once,
  // from any thread; the accepting task then ends on its own strand.
  if (state_->acceptor.is_open()) ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  asio::post(state_->strand, [state = state_] {
    state->stop.emit(asio::cancellation_type::terminal);
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace platform::http
