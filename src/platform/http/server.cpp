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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/http/request_reader.hpp"
#include "platform/process/descriptor_limit.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One unadmitted connection's place on the acceptor's list.
struct Place {
  explicit Place(asio::any_io_executor strand) : executor(std::move(strand)) {}
  const asio::any_io_executor executor;  // the connection's strand
  std::uint64_t order = 0;               // its key on the list: when it was accepted, in turn
  tcp::socket* socket = nullptr;         // on `executor` only: the socket while it is served
  std::atomic<bool> closed{false};       // the acceptor closed it to make room
  bool busy = false;                     // under the list's mutex: a request of it is being handled
};

// The unadmitted connections by the order they were accepted, oldest first.
class Waiting {
 public:
  // Puts a new connection last. When the list holds `limit` connections, the oldest one not being
  // handled leaves it to make room (and `made_room` is set): its place is marked closed, and its
  // read is cancelled on its own strand.
  std::shared_ptr<Place> add(asio::any_io_executor executor, std::size_t limit, bool& made_room) {
    auto place = std::make_shared<Place>(std::move(executor));
    std::shared_ptr<Place> oldest;
    {
      std::lock_guard lock(mutex_);
      if (places_.size() >= limit) {
        const auto found = std::find_if(places_.begin(), places_.end(),
                                        [](const auto& entry) { return !entry.second->busy; });
        if (found != places_.end()) {
          oldest = std::move(found->second);
          oldest->closed = true;
          places_.erase(found);
        }
      }
      place->order = next_++;
      places_.emplace(place->order, place);
    }
    made_room = oldest != nullptr;
    if (oldest) {
      asio::post(oldest->executor, [oldest] {
        beast::error_code ignored;
        if (oldest->socket) oldest->socket->cancel(ignored);
      });
    }
    return place;
  }

  // Whether the place is still on the list; if so, its request is being handled until `idle`.
  bool busy(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.closed) return false;
    place.busy = true;
    return true;
  }

  void idle(Place& place) {
    std::lock_guard lock(mutex_);
    place.busy = false;
  }

  void remove(const Place& place) {
    std::lock_guard lock(mutex_);
    const auto found = places_.find(place.order);
    if (found != places_.end() && found->second.get() == &place) places_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Place>> places_;  // by accept order
  std::uint64_t next_ = 0;
};

// What the accepting task and the connections of one server share.
struct Shared {
  std::vector<Route> table;
  ServerOptions options;
  Waiting waiting;
};

// One connection's place among the unadmitted ones, given back when it is admitted or closed.
// Used on the connection's strand.
class Unadmitted {
 public:
  Unadmitted(std::shared_ptr<Shared> shared, std::shared_ptr<Place> place)
      : shared_(std::move(shared)), place_(std::move(place)) {}
  Unadmitted(Unadmitted&& other) noexcept
      : shared_(std::move(other.shared_)), place_(std::move(other.place_)) {}
  Unadmitted& operator=(Unadmitted&&) = delete;
  ~Unadmitted() { release(); }

  bool held() const { return place_ != nullptr; }
  // Whether the acceptor closed the connection to make room.
  bool closed() const { return place_ && place_->closed; }
  // The socket the acceptor cancels when it closes the connection.
  void watch(tcp::socket& socket) {
    if (place_) place_->socket = &socket;
  }
  // A request of the connection is being handled (it is not closed to make room meanwhile), or
  // false when it was closed already.
  bool handling() { return !place_ || shared_->waiting.busy(*place_); }
  // Its answer is written; the connection waits for the next request.
  void handled() {
    if (place_) shared_->waiting.idle(*place_);
  }
  void release() {
    if (!place_) return;
    place_->socket = nullptr;
    shared_->waiting.remove(*place_);
    place_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Place> place_;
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

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kReadSize = 16384;
// How long the answer to a connection closed to make room may take to leave.
constexpr std::chrono::milliseconds kRoomAnswerLimit{1000};

// The handler's answer and true, or 500 and false when the handler fails.
asio::awaitable<std::pair<ServerResponse, bool>> handled_by(const Route& route, ServerRequest request) {
  std::pair<ServerResponse, bool> answer{ServerResponse{500, {}, {}, false}, false};
  try {
    answer.first = co_await route.handler(std::move(request));
    answer.second = true;
  } catch (...) {
  }
  co_return answer;
}

// Serves one connection until its peer closes it, it stays idle too long, it is not admitted in
// time, it is closed to make room, or a request cannot be read. Requests are answered in order,
// one at a time; bytes of the next requests read with one stay in the reader for the next turn.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared,
                                       Unadmitted unadmitted) {
  beast::tcp_stream stream(std::move(socket));
  unadmitted.watch(stream.socket());
  const auto& options = shared->options;
  RequestReader reader({.head = kHeadLimit, .body = options.body_limit});
  const auto head_by = std::chrono::steady_clock::now() + options.head_limit;
  for (;;) {
    auto wait_until = std::chrono::steady_clock::now() + options.idle_limit;
    if (unadmitted.held() && head_by < wait_until) wait_until = head_by;
    auto next = reader.next();
    while (next && !*next && !unadmitted.closed()) {
      const auto space = reader.space(kReadSize);
      stream.expires_at(wait_until);
      const auto [read_error, read] =
          co_await stream.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
      if (read_error) break;
      reader.commit(read);
      next = reader.next();
    }
    if (!next) {
      const ServerResponse refused{next.error(), {}, {}, false};
      co_await write_response(stream, refused, false, options.idle_limit);
      break;
    }
    // Without a request the peer closed the connection, a limit ran out, or the acceptor closed
    // it to make room; then a request begun, or read whole, is answered that it cannot be taken.
    const bool made_room = *next ? !unadmitted.handling() : unadmitted.closed();
    if (!*next || made_room) {
      if (made_room && (*next || reader.started())) {
        const ServerResponse no_room{503, {}, {}, false};
        co_await write_response(stream, no_room, false, kRoomAnswerLimit);
      }
      break;
    }

    auto request = std::move(**next);
    bool keep_alive = request.keep_alive;
    ServerResponse answer;
    const auto route = route_for(shared->table, request.request.method, request.request.target);
    if (route) {
      auto handled = co_await handled_by(**route, std::move(request.request));
      answer = std::move(handled.first);
      keep_alive = keep_alive && handled.second;
    } else {
      answer.status = route.error();
      answer.admitted = false;
    }
    if (answer.admitted) unadmitted.release();
    co_await write_response(stream, answer, keep_alive, options.idle_limit);
    unadmitted.handled();
    if (!keep_alive) break;
  }
  unadmitted.release();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

std::size_t default_unadmitted_limit() {
  return std::max<std::size_t>(256, platform::process::descriptor_limit() / 4);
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
// After closing a connection to make room, the acceptor waits this long before it accepts again: a
// peer that opens connections again as fast as they are closed makes the server take at most 100 a
// second, and a new connection waits 10 ms for each one queued before it.
constexpr std::chrono::milliseconds kRoomPause{10};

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
    const auto executor = socket.get_executor();
    bool made_room = false;
    Unadmitted unadmitted(shared, shared->waiting.add(executor, shared->options.unadmitted_limit, made_room));
    asio::co_spawn(executor, serve_connection(std::move(socket), shared, std::move(unadmitted)),
                   asio::detached);
    if (made_room) {
      timer.expires_after(kRoomPause);
      const auto [waited] = co_await timer.async_wait(kTuple);
      if (waited == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    }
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
