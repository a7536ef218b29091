// The loopback HTTP/1.1 server layer over real sockets: routing, the body limit, the header fields
// handed to a handler, keep-alive, the idle limit, and what destroying the server stops.
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process/descriptor_limit.hpp"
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

  // A server with these limits: "/echo" admits its requests, "/deny" does not, "/fail" throws.
  std::unique_ptr<LoopbackServer> gated(platform::http::ServerOptions options) {
    auto bound = LoopbackServer::bind(io.get_executor(), options);
    if (!bound) return nullptr;
    std::vector<platform::http::Route> routes;
    routes.push_back({"/echo", "POST", [this](ServerRequest request) { return echo(std::move(request)); }});
    routes.push_back({"/deny", "POST", [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
                        co_return ServerResponse{403, {}, {}, false};
                      }});
    routes.push_back({"/fail", "POST", [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
                        throw std::runtime_error("the handler failed");
                        co_return ServerResponse{};
                      }});
    (*bound)->serve(std::move(routes));
    return std::move(*bound);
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

// Requests written before any answer is read are each handled once and answered once, in order,
// however their bytes are cut into writes.
TEST_F(LoopbackLayer, AnswersPipelinedRequestsInOrderHoweverTheWritesAreCut) {
  const std::vector<std::string> requests = {
      request("one"),
      request(""),
      "POST /echo HTTP/1.1\r\nHost: here\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\ntwo\r\n0\r\n\r\n",
      request("three\r\n\r\nPOST /echo HTTP/1.1\r\n\r\n"),
      "GET /echo HTTP/1.1\r\nHost: here\r\n\r\n",
      request("four"),
  };
  const std::vector<std::pair<unsigned, std::string>> answers = {
      {201, "one"}, {201, ""}, {201, "two"}, {201, "three\r\n\r\nPOST /echo HTTP/1.1\r\n\r\n"},
      {405, ""}, {201, "four"}};
  const std::vector<std::string> handled = {"one", "", "two",
                                            "three\r\n\r\nPOST /echo HTTP/1.1\r\n\r\n", "four"};
  for (const auto& cut : http_peer::cuts_of(requests)) {
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    Client client(server->port());
    client.write_cut(requests, cut);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto reply = client.read();
      EXPECT_EQ(std::make_pair(reply.status, reply.body), answers[i]) << cut.name << ", answer " << i;
    }
    std::lock_guard lock(mutex);
    std::vector<std::string> bodies;
    for (const auto& one : seen) bodies.push_back(one.body);
    EXPECT_EQ(bodies, handled) << cut.name;
  }
}

// A request that cannot be read is answered before the connection closes, never left in silence.
TEST_F(LoopbackLayer, AnswersARequestItCannotReadAndCloses) {
  const std::string bearer = "Authorization: Bearer " + std::string(64, 'a');
  const std::string post = "POST /echo HTTP/1.1\r\n";
  std::string short_fields;  // 19 kB of them, over the 16 kB a head may take
  for (int i = 0; i < 1200; ++i) short_fields += "X-Field-" + std::to_string(i) + ": x\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"a control byte after the token", request("x", bearer + "\x01\r\n"), 403},
      {"a control byte in Host", post + "Host: he\x01re\r\nContent-Length: 1\r\n\r\nx", 403},
      {"a folded field", request("x", "Authorization: Bearer\r\n " + std::string(64, 'a') + "\r\n"), 403},
      {"a field folded after an empty value",
       request("x", "Authorization:\r\n Bearer " + std::string(64, 'a') + "\r\n"), 403},
      {"a field without a colon", request("x", "Authorization\r\n"), 403},
      {"a request line without a version", "POST /echo\r\nHost: here\r\nContent-Length: 1\r\n\r\nx", 400},
      {"a control byte in the method", "PO\x01ST /echo HTTP/1.1\r\nHost: here\r\nContent-Length: 1\r\n\r\nx",
       400},
      {"a Content-Length past 2^64", post + "Host: here\r\nContent-Length: 18446744073709551616\r\n\r\nx", 400},
      {"a negative Content-Length", post + "Host: here\r\nContent-Length: -1\r\n\r\nx", 400},
      {"two different Content-Lengths", post + "Host: here\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       400},
      {"a Content-Length and chunks",
       post + "Host: here\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunks and a Content-Length",
       post + "Host: here\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n", 400},
      {"a chunk size that is no number", post + "Host: here\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a head over the limit in short fields", request("x", short_fields), 403},
      {"a chunk line that does not end",
       post + "Host: here\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(20000, 'e'), 400},
      {"a trailer that does not end",
       post + "Host: here\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(20000, 't'), 400},
  };
  for (const auto& c : cases) {
    Client client(server->port());
    const auto reply = client.exchange(c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
    EXPECT_EQ(client.exchange(request("after")).status, 0u) << c.name;
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen.empty());
}

TEST_F(LoopbackLayer, ClosesConnectionsNotAdmittedWithinTheHeadLimit) {
  const auto guarded = gated({.idle_limit = 60s, .head_limit = 300ms});
  ASSERT_TRUE(guarded);
  Client admitted(guarded->port()), refused(guarded->port()), silent(guarded->port());
  ASSERT_EQ(admitted.exchange(request("in")).status, 201u);
  ASSERT_EQ(refused.exchange(request("out", "", "/deny")).status, 403u);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(admitted.exchange(request("still")).body, "still");
  EXPECT_EQ(refused.exchange(request("out", "", "/deny")).status, 0u);
  EXPECT_EQ(silent.exchange(request("late")).status, 0u);
}

// At the limit, a new connection is taken and the unadmitted one that has waited longest makes
// room: closed in silence when it sent nothing, answered 503 when it had begun a request.
TEST_F(LoopbackLayer, MakesRoomByClosingTheUnadmittedConnectionThatWaitedLongest) {
  const auto guarded = gated({.unadmitted_limit = 3});
  ASSERT_TRUE(guarded);
  Client admitted(guarded->port());
  ASSERT_EQ(admitted.exchange(request("in")).status, 201u);
  Client silent(guarded->port()), begun(guarded->port()), refused(guarded->port());
  begun.write("POST /echo HTTP/1.1\r\nHost: here\r\n");
  ASSERT_EQ(refused.exchange(request("out", "", "/deny")).status, 403u);
  // The new one is answered; the silent one, the oldest, made room.
  EXPECT_EQ(Client(guarded->port()).exchange(request("new")).status, 201u);
  EXPECT_EQ(silent.exchange(request("late")).status, 0u);
  // Then the one that had begun: its request cannot be taken.
  Client filler(guarded->port());
  EXPECT_EQ(Client(guarded->port()).exchange(request("next")).status, 201u);
  const auto answer = begun.read();
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "", "close");
  EXPECT_EQ(answer.body, "");
  // Refused by the gate, it has sent nothing useful since, and goes next.
  Client second_filler(guarded->port());
  EXPECT_EQ(Client(guarded->port()).exchange(request("third")).status, 201u);
  EXPECT_EQ(refused.exchange(request("too late")).status, 0u);
  EXPECT_EQ(admitted.exchange(request("again")).status, 201u);
  EXPECT_EQ(filler.exchange(request("still")).status, 201u);
}

// A request whose handler fails is answered, and its connection closed.
TEST_F(LoopbackLayer, AnswersARequestWhoseHandlerFails500AndCloses) {
  const auto guarded = gated({});
  ASSERT_TRUE(guarded);
  Client client(guarded->port());
  const auto answer = client.exchange(request("x", "", "/fail"));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "", "close");
  EXPECT_EQ(client.exchange(request("after")).status, 0u);
  EXPECT_EQ(Client(guarded->port()).exchange(request("other")).status, 201u);
}

// With the descriptor table full, a flood of connections waiting to be accepted costs the server
// next to no CPU, and it accepts again once descriptors are free.
TEST_F(LoopbackLayer, PausesAcceptingWhileDescriptorsRunOut) {
  const auto guarded = gated({.idle_limit = 60s, .head_limit = 60s});
  ASSERT_TRUE(guarded);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto started = http_peer::cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double idle = http_peer::cpu_seconds() - started;
  // Built with the sanitizers, the first use of each class with virtual functions is checked, and
  // that check needs a pipe, which a full descriptor table cannot give: it then reports a sound
  // object as broken. The server's pause is a timer wait its stop can cancel, ended by a system
  // error code, so one such wait cancelled here, while descriptors are free, gets those classes
  // checked before the table fills.
  {
    boost::asio::io_context local;
    boost::asio::steady_timer timer(local, 1h);
    boost::asio::cancellation_signal cancel;
    boost::system::error_code ended;
    timer.async_wait(boost::asio::bind_cancellation_slot(
        cancel.slot(), [&ended](boost::system::error_code error) { ended = error; }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    local.run();
    ASSERT_EQ(ended, boost::asio::error::operation_aborted);
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(http_peer::open_descriptors() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  double flooded = 0;
  {
    http_peer::Flood flood(guarded->port(), 100);
    std::this_thread::sleep_for(300ms);
    started = http_peer::cpu_seconds();
    std::this_thread::sleep_for(2s);
    flooded = http_peer::cpu_seconds() - started;
    EXPECT_EQ(flood.opened(), 100);
    // Descriptors are given back before the flood's connections close, so that the server meets
    // their ends (a first for this process) with the table no longer full.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  std::cout << "CPU over 2 s: idle " << idle << " s, flooded " << flooded << " s\n";
  EXPECT_LT(flooded, 2 * std::max(idle, http_peer::kIdleCpuFloor));
  EXPECT_EQ(Client(guarded->port()).exchange(request("after")).body, "after");
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low here";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(platform::process::raise_descriptor_limit(), saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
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
