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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>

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

// What the accepting task and the connections of one server share.
struct Shared {
  std::vector<Route> table;
  ServerOptions options;
  std::atomic<std::size_t> unadmitted{0};  // connections open and not admitted yet
};

// One connection's place among the unadmitted ones, given back when it is admitted or closed.
class Unadmitted {
 public:
  explicit Unadmitted(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    ++shared_->unadmitted;
  }
  Unadmitted(Unadmitted&& other) noexcept : shared_(std::move(other.shared_)) {}
  Unadmitted& operator=(Unadmitted&&) = delete;
  ~Unadmitted() { release(); }
  bool held() const { return shared_ != nullptr; }
  void release() {
    if (shared_) --shared_->unadmitted;
    shared_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The route for a request, or the status that refuses it (404 or 405).
std::expected<const Route*, unsigned> route_for(const std::vector<Route>& table,
                                                std::string_view method, std::string_view target) {
  const auto query = target.find('?');
  const auto path = query == std::string_view::npos ? target : target.substr(0, query);
  bool known_path = false;
  for (const auto& route : table) {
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

// Reads one request. Beast's own request parser trims the blanks after a field value; this one
// keeps each field as sent: the name as written, the value without the blanks before it and with
// those after it. A value that does not stand as sent in the bytes given to `feed` (lines folded
// into one) is refused.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  ServerRequest request;
  bool start_line_read = false;

  std::size_t feed(asio::const_buffer bytes, beast::error_code& error) {
    input_ = bytes;
    return put(bytes, error);
  }

 private:
  asio::const_buffer input_;

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    start_line_read = true;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& error) override {
    error = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& error) override {
    const char* first = static_cast<const char*>(input_.data());
    const char* last = first + input_.size();
    const char* end = value.data() + value.size();
    const std::less<const char*> before;
    if (before(value.data(), first) || before(last, end)) {
      error = bhttp::error::bad_value;
      return;
    }
    while (end != last && (*end == ' ' || *end == '\t')) ++end;
    if (end == last || *end != '\r') {
      error = bhttp::error::bad_value;
      return;
    }
    request.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), end));
  }

  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}
};

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kReadSize = 16384;

// The answer to a request that cannot be read.
unsigned refusal_for(const RequestParser& parser, beast::error_code error) {
  if (error == bhttp::error::body_limit) return 413;
  if (!parser.start_line_read || error == bhttp::error::bad_content_length ||
      error == bhttp::error::multiple_content_length ||
      error == bhttp::error::bad_transfer_encoding || parser.is_header_done())
    return 400;
  return 403;
}

// Serves one connection until its peer closes it, it stays idle too long, it is not admitted in
// time, or a request cannot be read. Requests are answered in order, one at a time; bytes of the
// next requests read with one stay in `buffer` for the next turn.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared,
                                       Unadmitted unadmitted) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto& options = shared->options;
  const auto head_by = std::chrono::steady_clock::now() + options.head_limit;
  for (;;) {
    RequestParser parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(shared->options.body_limit);
    auto wait_until = std::chrono::steady_clock::now() + options.idle_limit;
    if (unadmitted.held() && head_by < wait_until) wait_until = head_by;
    beast::error_code error;
    bool open = true;
    while (!parser.is_done()) {
      if (buffer.size() != 0) {
        const auto used = parser.feed(buffer.data(), error);
        buffer.consume(used);
        if (error == bhttp::error::need_more) {
          error = {};
        } else if (error) {
          break;
        }
        if (parser.is_done()) break;
        if (used != 0 && buffer.size() != 0) continue;
      }
      stream.expires_at(wait_until);
      const auto [read_error, read] = co_await stream.async_read_some(buffer.prepare(kReadSize), kTuple);
      if (read_error) {
        open = false;
        break;
      }
      buffer.commit(read);
    }
    if (!open) break;
    if (error) {
      const ServerResponse refused{refusal_for(parser, error), {}, {}, false};
      co_await write_response(stream, refused, false, options.idle_limit);
      break;
    }

    const bool keep_alive = parser.keep_alive();
    ServerResponse answer;
    const auto route = route_for(shared->table, parser.request.method, parser.request.target);
    if (route) {
      answer = co_await (*route)->handler(std::move(parser.request));
    } else {
      answer.status = route.error();
      answer.admitted = false;
    }
    if (answer.admitted) unadmitted.release();
    co_await write_response(stream, answer, keep_alive, options.idle_limit);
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
      : base(executor), strand(asio::make_strand(executor)), acceptor(strand) {}

  asio::any_io_executor base;  // each connection gets a strand of its own on it
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::cancellation_signal stop;  // emitted only on `strand`
  bool serving = false;
};

namespace {

// Accept errors that say the process is short of descriptors or memory: the connection stays
// queued and accepting again at once would fail again at once.
bool short_of_resources(const beast::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == beast::error_code(ENFILE, asio::error::get_system_category());
}

constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

asio::awaitable<void> accept_connections(std::shared_ptr<LoopbackServer::State> state,
                                         std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(state->strand);
  std::chrono::milliseconds pause{0};
  for (;;) {
    const asio::any_io_executor own = asio::make_strand(state->base);
    auto [error, socket] = co_await state->acceptor.async_accept(own, kTuple);
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (short_of_resources(error)) {
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      timer.expires_after(pause);
      const auto [waited] = co_await timer.async_wait(kTuple);
      if (waited == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (error) continue;  // one failed accept (the peer gave up) is skipped
    if (shared->unadmitted.load() >= shared->options.unadmitted_limit) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), shared, Unadmitted(shared)),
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
  auto shared = std::make_shared<Shared>();
  shared->table = std::move(routes);
  shared->options = options_;
  asio::co_spawn(state_->strand, accept_connections(state_, std::move(shared)),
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
