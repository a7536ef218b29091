#pragma once

// What the tool-server benchmarks share: a thread that runs the server, and one kept-alive
// loopback connection that posts JSON-RPC requests to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace bench_loopback {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "loopback benchmark: %s\n", what);
  std::abort();
}

struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Runtime() {
    guard.reset();
    context.stop();
    thread.join();
  }
  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context, std::move(task), boost::asio::use_future).get();
  }
};

// One kept-alive connection; each round trip sends a request and reads one whole answer.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  // The status and the body's length.
  std::pair<int, std::size_t> round_trip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      fail("send");
    for (;;) {
      const auto head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto length_at = pending_.find("Content-Length: ");
        const std::size_t length = length_at < head ? std::stoul(pending_.substr(length_at + 16)) : 0;
        if (pending_.size() >= head + 4 + length) {
          const int status = std::stoi(pending_.substr(9, 3));
          pending_.erase(0, head + 4 + length);
          return {status, length};
        }
      }
      char chunk[65536];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("recv");
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A JSON-RPC call of `method` without parameters, posted with the run's bearer token.
inline std::string post(const std::string& host, const std::string& token, const std::string& method) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
  return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace bench_loopback
