// A Take run's "tools/list" (its stage schema inlined from the structure document on every call)
// against "ping", both through the agent tool server's gate on one kept-alive connection: the
// figure that matters is what the inlining costs beside a bare round trip.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/support/fake_services.hpp"
#include "mcp/context.hpp"
#include "mcp/server.hpp"
#include "mcp/take/tools.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "agent tools benchmark: %s\n", what);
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

// The Take run's server and the one connection both benchmarks share.
struct TakeRun {
  Runtime runtime;
  std::shared_ptr<agent_test::FakeControl> control = std::make_shared<agent_test::FakeControl>();
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<Connection> connection;
  std::string host;

  TakeRun() {
    auto running = *control->settings.borrow();
    running.enabled = true;
    control->settings.send(running);
    auto started = runtime.await(mcp::Server::start_for_run(
        mcp::kTakeCompile, 1, std::nullopt, control, std::make_shared<agent_test::FakeExchange>(), 0));
    if (!started) fail("the tool server");
    server = std::move(*started);
    const auto port = static_cast<std::uint16_t>(std::stoul(server->url.substr(server->url.rfind(':') + 1)));
    host = "127.0.0.1:" + std::to_string(port);
    connection = std::make_unique<Connection>(port);
  }

  std::string request(const std::string& method) const {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
    return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + server->token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

TakeRun& take_run() {
  static TakeRun run;
  return run;
}

void TakeToolsList(benchmark::State& state) {
  auto& run = take_run();
  const auto bytes = run.request("tools/list");
  std::size_t length = 0;
  for (auto _ : state) {
    const auto [status, size] = run.connection->round_trip(bytes);
    if (status != 200) fail("tools/list was refused");
    length = size;
  }
  state.counters["reply_bytes"] = static_cast<double>(length);
}

void Ping(benchmark::State& state) {
  auto& run = take_run();
  const auto bytes = run.request("ping");
  for (auto _ : state) {
    if (run.connection->round_trip(bytes).first != 200) fail("ping was refused");
  }
}

// The Take tool list alone, without the server.
void TakeSchemas(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mcp::take::schemas());
}

BENCHMARK(TakeSchemas)->Unit(benchmark::kMicrosecond);
BENCHMARK(TakeToolsList)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
