#pragma once

// A small HTTP/1.1 server on the loopback interface, for the local tool servers that agent
// programs call. It binds 127.0.0.1 on a port the system chooses, accepts connections on one task
// and serves each connection on a task of its own (keep-alive; requests sent before the answers
// are read are answered one at a time, in order). Routing is by path and method: a known path with
// another method is answered 405, an unknown path 404, both with an empty body. A request body
// larger than the limit (counted whole, also when chunked) is answered 413 and the connection
// closed, before any handler runs. A request that cannot be read is answered and the connection
// closed: 400 for a broken request line, body framing or Content-Length, 403 for a header field
// that cannot be read as sent (a control byte in a value, a folded line), as the tool servers'
// gate refuses such values.
//
// A connection counts as unadmitted until a handler's answer says that a request on it passed the
// route's own gate. An unadmitted connection is closed when it has not been admitted within the
// head limit. When the unadmitted connections number the limit, the server makes room for a new
// one by closing the unadmitted connection that has waited longest for its request (never one
// whose request is being handled), and waits 10 ms before it accepts again. So peers without
// credentials can neither take all of the process's descriptors, nor keep out a client that sends
// its request at once, nor keep the server busy by opening connections again as fast as they are
// closed. A connection closed to make room that had sent bytes of a request is answered 503 first;
// one that sent nothing is just closed. When accepting fails for lack of descriptors or memory,
// the server pauses its accepts (50 ms, doubling up to 1 s) instead of trying again at once. A
// request whose handler fails (throws) is answered 500 and its connection closed.
//
// Destroying the server stops accepting at once (a new connection is refused by the system); a
// connection accepted earlier is still served until its peer closes it or it stays idle longer
// than the idle limit. Handlers must therefore own (share) whatever they need.
//
// Boost.Beast stays inside server.cpp and request_reader.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"

namespace platform::http {

struct ServerResponse {
  unsigned status = 200;
  std::string content_type;  // left out when empty
  std::string body;
  // False when the request did not pass the route's own gate: its connection stays unadmitted.
  bool admitted = true;
};

using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// One route: a path (compared byte for byte with the target's path, without its query) and the
// method it answers.
struct Route {
  std::string path;
  std::string method;
  ServerHandler handler;
};

// A quarter of the soft limit of open descriptors in force (the one the application raised at
// start), at least 256: an honest burst of connections never meets it.
std::size_t default_unadmitted_limit();

struct ServerOptions {
  std::size_t body_limit = 65536;
  // How long a connection may wait for the next request (or the rest of one) before it is closed.
  std::chrono::milliseconds idle_limit{60000};
  // How long a new connection has to send a request that a handler admits.
  std::chrono::milliseconds head_limit{10000};
  // How many unadmitted connections the server keeps open at once.
  std::size_t unadmitted_limit = default_unadmitted_limit();
};

class LoopbackServer {
 public:
  enum class BindError { bind, port };

  // Binds the listener; nothing is accepted until `serve`.
  static std::expected<std::unique_ptr<LoopbackServer>, BindError> bind(
      boost::asio::any_io_executor executor, ServerOptions options = {});

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Stops accepting; served connections go on (see above).
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }

  // Starts the accepting task with these routes. Called once.
  void serve(std::vector<Route> routes);

  struct State;

 private:
  LoopbackServer(std::shared_ptr<State> state, std::uint16_t port)
      : state_(std::move(state)), port_(port) {}

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  ServerOptions options_;
};

}  // namespace platform::http
