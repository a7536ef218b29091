// The loopback HTTP/1.1 server layer over real sockets: routing, the body limit, the header fields
// handed to a handler, keep-alive, the idle limit, and what destroying the server stops.
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "support/http_peer.hpp"

namespace {

using namespace std::chrono_literals;
using http_peer::Client;
using platform::http::LoopbackServer;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

class LoopbackLayer : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::mutex mutex;
  std::vector<ServerRequest> seen;  // under `mutex`
  std::unique_ptr<LoopbackServer> server;

  void SetUp() override {
    auto bound = LoopbackServer::bind(io.get_executor(), {.body_limit = 100, .idle_limit = 300ms});
    ASSERT_TRUE(bound);
    server = std::move(*bound);
    std::vector<platform::http::Route> routes;
    routes.push_back({"/echo", "POST", [this](ServerRequest request) { return echo(std::move(request)); }});
    server->serve(std::move(routes));
  }

  void TearDown() override {
    server.reset();
    guard.reset();
    io.stop();
    thread.join();
  }

  boost::asio::awaitable<ServerResponse> echo(ServerRequest request) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
    }
    ServerResponse answer{201, "text/plain", request.body};
    co_return answer;
  }

  std::string request(const std::string& body, const std::string& extra = "",
                      const std::string& target = "/echo", const std::string& method = "POST") {
    return method + " " + target + " HTTP/1.1\r\nHost: here\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(LoopbackLayer, RoutesByPathAndMethod) {
  Client client(server->port());
  const auto echoed = client.exchange(request("hello", "", "/echo?x=1"));
  EXPECT_EQ(echoed.status, 201u);
  EXPECT_EQ(echoed.body, "hello");
  EXPECT_EQ(echoed.headers.at("content-type"), "text/plain");
  EXPECT_EQ(client.exchange(request("hello", "", "/echo", "GET")).status, 405u);
  EXPECT_EQ(client.exchange(request("hello", "", "/other")).status, 404u);
  EXPECT_EQ(client.exchange(request("again")).body, "again");
}

TEST_F(LoopbackLayer, HandsTheHeaderFieldsAsSentInTheirOrder) {
  Client client(server->port());
  ASSERT_EQ(client.exchange(request("x", "Origin:\r\nX-Two: a \r\nx-two:\tb\r\n")).status, 201u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  const auto& headers = seen[0].headers;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "here"}, {"Origin", ""}, {"X-Two", "a "}, {"x-two", "b"}, {"Content-Length", "1"}};
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(*seen[0].first("X-TWO"), "a ");
  EXPECT_TRUE(seen[0].has("origin"));
  EXPECT_FALSE(seen[0].has("Authorization"));
}

TEST_F(LoopbackLayer, RefusesABodyOverTheLimitBeforeTheHandler) {
  EXPECT_EQ(Client(server->port()).exchange(request(std::string(100, 'a'))).status, 201u);
  EXPECT_EQ(Client(server->port()).exchange(request(std::string(101, 'a'))).status, 413u);
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: here\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "40\r\n" + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') +
                              "\r\n0\r\n\r\n";
  EXPECT_EQ(Client(server->port()).exchange(chunked).status, 413u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LoopbackLayer, ClosesAConnectionIdleLongerThanTheLimit) {
  Client client(server->port());
  ASSERT_EQ(client.exchange(request("one")).status, 201u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client.exchange(request("two")).status, 0u);
}

TEST_F(LoopbackLayer, DestroyingItRefusesNewConnectionsAndServesOpenOnes) {
  Client open(server->port());
  ASSERT_EQ(open.exchange(request("before")).status, 201u);
  const auto port = server->port();
  server.reset();
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(open.exchange(request("after")).body, "after");
}

}  // namespace
