#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <map>
#include <thread>

#include "platform/http/connection.hpp"
#include "support/loopback_http.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

config::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// A client that sees no proxy settings, trusting the test CA when one is given.
std::shared_ptr<Client> make_client(std::string ca_pem = {},
                                    std::chrono::milliseconds timeout = 5s,
                                    std::map<std::string, std::string> env = {}) {
  ClientOptions options;
  options.timeout = timeout;
  options.env = env_of(std::move(env));
  options.extra_trust_anchor_pem = std::move(ca_pem);
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error();
  return *client;
}

struct Fetched {
  unsigned status = 0;
  std::string body;
  std::string error;
};

asio::awaitable<Fetched> fetch(std::shared_ptr<Client> client, Request request,
                               std::size_t cap = 1 << 20) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Fetched{0, {}, response.error()};
  auto body = co_await response->read_body(cap);
  if (!body) co_return Fetched{response->status(), {}, body.error().sentence};
  co_return Fetched{response->status(), std::move(*body), {}};
}

// Why `try_send` got no answer head; none when it got one.
asio::awaitable<std::optional<SendFailure>> try_failure(std::shared_ptr<Client> client, Request request) {
  auto sent = co_await client->try_send(std::move(request));
  if (sent) co_return std::nullopt;
  co_return sent.error();
}

loopback::TestCa& ca() {
  static loopback::TestCa instance;
  return instance;
}

TEST(HttpClient, ReusesAKeptAliveConnectionAndSendsHeadersAndBody) {
  loopback::Server server([](const loopback::Received& r) {
    return loopback::json_reply(200, "{\"echo\":\"" + r.body + "\"}");
  });
  asio::io_context io;
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    Request request(Method::post, server.base() + "/v1/items?x=1");
    request.add_header("X-Trace", "t" + std::to_string(i));
    request.set_body("abc", "application/json");
    const Fetched got = run(io, fetch(client, std::move(request)));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "{\"echo\":\"abc\"}");
  }
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].method, "POST");
  EXPECT_EQ(received[2].target, "/v1/items?x=1");
  EXPECT_EQ(received[2].headers.at("x-trace"), "t2");
  EXPECT_EQ(received[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(received[2].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, DoesNotFollowARedirect) {
  loopback::Server server([](const loopback::Received&) {
    return loopback::json_reply(302, "{}", {{"Location", "/elsewhere"}});
  });
  asio::io_context io;
  const Fetched got = run(io, fetch(make_client(), Request(Method::get, server.base() + "/a")));
  EXPECT_EQ(got.status, 302u);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/a");
}

TEST(HttpClient, ParsesEveryUrlWithTheProgramsUrlParser) {
  loopback::Server server([](const loopback::Received&) { return loopback::json_reply(200, "{}"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string target;
  };
  // Texts that other parsers read differently: a backslash ends the host of a special URL, tabs
  // and line breaks are dropped, outer blanks are trimmed, the host is normalised.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "\\@other.invalid/x", "/@other.invalid/x"},
      {" http://127.0.0.1:" + port + "/a\tb\n ", "/ab"},
      {"http://127.1:" + port + "/c/../d", "/d"},
      {"HTTP://LOCALHOST:" + port + "/e?q=a b", "/e?q=a%20b"},
  };
  asio::io_context io;
  auto client = make_client();
  for (const auto& c : cases) {
    const Fetched got = run(io, fetch(client, Request(Method::get, c.url)));
    EXPECT_EQ(got.error, "") << c.url;
    ASSERT_FALSE(server.received().empty());
    EXPECT_EQ(server.received().back().target, c.target) << c.url;
  }
  EXPECT_EQ(server.received().size(), cases.size());
}

TEST(HttpClient, RefusesUrlsAndHeadersItCannotSendSafely) {
  asio::io_context io;
  auto client = make_client();
  Request with_user(Method::get, "http://user:pw@127.0.0.1:9/");
  EXPECT_EQ(run(io, fetch(client, std::move(with_user))).error,
            "The request URL must not carry a user name or password");
  Request injected(Method::get, "http://127.0.0.1:9/");
  injected.add_header("X-A", "1\r\nX-B: 2");
  EXPECT_EQ(run(io, fetch(client, std::move(injected))).error,
            "The request has a header that cannot be sent");
  EXPECT_EQ(run(io, fetch(client, Request(Method::get, "ftp://127.0.0.1/"))).error,
            "The request URL must be an http or https URL with a host");
}

TEST(HttpClient, TellsARequestThatNeverLeftFromOneThatMayHave) {
  loopback::Server closing([](const loopback::Received&) { return loopback::Reply{"", std::nullopt, true}; });
  loopback::Server refused_tls([](const loopback::Received&) { return loopback::json_reply(200, "{}"); },
                               std::pair{ca().cert("other"), ca().key("other")});
  struct Case {
    std::string url;
    bool unsent;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", true},            // nothing listens
      {refused_tls.base() + "/", true},         // the handshake failed first
      {"http://user@127.0.0.1:1/", true},       // refused before connecting
      {closing.base() + "/", false},            // read by the server, never answered
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto client = make_client(ca().ca_pem());
    const auto failure = run(io, try_failure(client, Request(Method::post, c.url)));
    ASSERT_TRUE(failure.has_value()) << c.url;
    EXPECT_EQ(failure->unsent, c.unsent) << c.url << ": " << failure->sentence;
  }
  EXPECT_EQ(closing.received().size(), 1u);
  EXPECT_TRUE(refused_tls.received().empty());
}

TEST(HttpClient, VerifiesTheServerCertificateAndItsHostName) {
  const std::string pem = ca().ca_pem();
  struct Case {
    std::string cert;
    std::string trusted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", pem, ""},
      {"other", pem, "The server's TLS certificate was refused: IP address mismatch"},
      {"expired", pem, "The server's TLS certificate was refused: certificate has expired"},
      {"good", "", "The server's TLS certificate was refused: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    loopback::Server server([](const loopback::Received&) { return loopback::json_reply(200, "{}"); },
                            std::pair{ca().cert(c.cert), ca().key(c.cert)});
    asio::io_context io;
    const Fetched got = run(io, fetch(make_client(c.trusted), Request(Method::get, server.base() + "/")));
    EXPECT_EQ(got.error, c.error) << c.cert;
    EXPECT_EQ(server.received().size(), c.error.empty() ? 1u : 0u) << c.cert;
  }
}

TEST(HttpClient, TheTimeLimitCoversTheBodyAndARequestMayReplaceIt) {
  loopback::Server server([](const loopback::Received&) {
    loopback::Reply reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 3000ms, false};
    return reply;
  });
  asio::io_context io;
  auto client = make_client({}, 30s);
  Request request(Method::get, server.base() + "/slow");
  request.set_timeout(300ms);
  const auto started = std::chrono::steady_clock::now();
  const Fetched got = run(io, fetch(client, std::move(request)));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.error, "The request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

// A server that takes the request and never answers, or stops in the middle of the body: the time
// limit ends the request with its own sentence whether one thread or several run the executor. The
// request's coroutine runs on a strand, as every coroutine of the program does.
TEST(HttpClient, ATimeLimitIsReportedAsSuchOnEveryExecutor) {
  loopback::Server silent([](const loopback::Received&) { return loopback::Reply{"", 3000ms, false}; });
  loopback::Server halting([](const loopback::Received&) {
    return loopback::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 3000ms, false};
  });
  for (const int threads : {1, 4}) {
    for (const auto* server : {&silent, &halting}) {
      for (int attempt = 0; attempt < 5; ++attempt) {
        asio::io_context io;
        auto client = make_client({}, 200ms);
        auto future = asio::co_spawn(asio::make_strand(io),
                                     fetch(client, Request(Method::get, server->base() + "/")),
                                     asio::use_future);
        std::vector<std::thread> runners;
        for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
        const Fetched got = future.get();
        for (auto& runner : runners) runner.join();
        EXPECT_EQ(got.error, "The request timed out")
            << threads << " threads, " << (server == &silent ? "no answer" : "half a body");
      }
    }
  }
}

TEST(HttpClient, StopsReadingABodyOverTheCap) {
  loopback::Server server([](const loopback::Received&) {
    return loopback::json_reply(200, std::string(100'000, 'x'));
  });
  asio::io_context io;
  auto client = make_client();
  EXPECT_EQ(run(io, fetch(client, Request(Method::get, server.base() + "/"), 100'000)).body.size(),
            100'000u);
  const auto over = [&]() -> asio::awaitable<std::optional<BodyError::Kind>> {
    auto response = co_await client->send(Request(Method::get, server.base() + "/"));
    auto body = co_await response->read_body(99'999);
    if (body) co_return std::nullopt;
    co_return body.error().kind;
  };
  EXPECT_EQ(run(io, over()), BodyError::Kind::too_large);
}

TEST(HttpClient, ReadsChunkedBodiesPieceByPieceAndKeepsTheConnection) {
  loopback::Server server([](const loopback::Received&) {
    return loopback::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\n{\"a\"\r\n5\r\n:\"bc\"\r\n1\r\n}\r\n0\r\n\r\n",
                           std::nullopt, false};
  });
  asio::io_context io;
  auto client = make_client();
  EXPECT_EQ(run(io, fetch(client, Request(Method::get, server.base() + "/"))).body, "{\"a\":\"bc\"}");
  EXPECT_EQ(run(io, fetch(client, Request(Method::get, server.base() + "/"), 9)).error,
            "The answer is larger than 9 bytes");
  EXPECT_EQ(run(io, fetch(client, Request(Method::get, server.base() + "/"))).body, "{\"a\":\"bc\"}");
  // The first connection was kept; the one abandoned over the cap was not.
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, TunnelsThroughTheProxyForARemoteNameAndGoesDirectToLoopback) {
  loopback::Server server(
      [](const loopback::Received& r) { return loopback::json_reply(200, "{\"host\":\"" + r.headers.at("host") + "\"}"); },
      std::pair{ca().cert("good"), ca().key("good")});
  loopback::ConnectProxy proxy(server.port());
  asio::io_context io;
  auto client = make_client(ca().ca_pem(), 5s,
                            {{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}});

  // exchange.invalid can never resolve: only the proxy's tunnel reaches the server.
  const Fetched remote = run(io, fetch(client, Request(Method::get, "https://exchange.invalid/v1")));
  ASSERT_EQ(remote.error, "");
  EXPECT_EQ(remote.body, "{\"host\":\"exchange.invalid\"}");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"exchange.invalid:443"});
  EXPECT_EQ(server.received().at(0).server_name, "exchange.invalid");

  const Fetched local = run(io, fetch(client, Request(Method::get, server.base() + "/v1")));
  ASSERT_EQ(local.error, "");
  EXPECT_EQ(proxy.tunnels().size(), 1u);
  EXPECT_EQ(server.received().at(1).server_name, "");  // never an address as the server name

  // A client built without proxies reads no proxy setting at all (this one would be refused).
  ClientOptions direct;
  direct.use_proxy = false;
  direct.env = env_of({{"https_proxy", "socks5://127.0.0.1:" + std::to_string(proxy.port())}});
  direct.extra_trust_anchor_pem = ca().ca_pem();
  auto no_proxy = Client::create(std::move(direct));
  ASSERT_TRUE(no_proxy.has_value()) << no_proxy.error();
  const Fetched named = run(io, fetch(*no_proxy, Request(Method::get, "https://localhost:" +
                                                         std::to_string(server.port()) + "/v1")));
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(server.received().at(2).server_name, "localhost");
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST(ProxySettings, ChoosesTheProxyByVariableAndNoProxyList) {
  const auto settings = ProxySettings::from_env(env_of({
      {"HTTPS_PROXY", "proxy.invalid:3128"},
      {"all_proxy", "http://u%40x:p%3Aw@fallback.invalid"},
      {"no_proxy", " .corp.invalid, 10.1.2.3:8080 ,[fd00::1]"},
  }));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  const auto* https = settings->for_target("https", "api.example.invalid");
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->host, "proxy.invalid");
  EXPECT_EQ(https->port, 3128);
  EXPECT_EQ(https->authorization, nullptr);
  const auto* http = settings->for_target("http", "api.example.invalid");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->host, "fallback.invalid");
  EXPECT_EQ(http->port, 80);
  ASSERT_NE(http->authorization, nullptr);
  EXPECT_EQ(http->authorization->view(), "Basic dUB4OnA6dw==");  // "u@x:p:w"
  for (const std::string host : {"corp.invalid", "a.b.corp.invalid", "10.1.2.3", "[fd00::1]",
                                 "localhost", "127.0.0.2", "[::1]"}) {
    EXPECT_EQ(settings->for_target("https", host), nullptr) << host;
  }
  EXPECT_NE(settings->for_target("https", "notcorp.invalid"), nullptr);

  EXPECT_EQ(ProxySettings::from_env(env_of({{"https_proxy", "socks5://127.0.0.1:1080"}})).error(),
            "The proxy setting https_proxy is not usable: only http://host:port proxies are supported.");
  const auto star = ProxySettings::from_env(env_of({{"https_proxy", "p.invalid:1"}, {"NO_PROXY", "*"}}));
  EXPECT_EQ(star->for_target("https", "x.invalid"), nullptr);
  // HTTP_PROXY in capitals can come from a request's headers in CGI programs: never read.
  const auto upper = ProxySettings::from_env(env_of({{"HTTP_PROXY", "p.invalid:1"}}));
  EXPECT_EQ(upper->for_target("http", "x.invalid"), nullptr);
}

TEST(HttpClient, SensitiveHeaderValuesReachTheServerButNoErrorText) {
  const std::string secret = "s3cr3t-device-key-value";
  loopback::Server server([](const loopback::Received&) { return loopback::json_reply(200, "{}"); });
  loopback::Server wrong_host([](const loopback::Received&) { return loopback::json_reply(200, "{}"); },
                              std::pair{ca().cert("other"), ca().key("other")});
  loopback::Server stalls([](const loopback::Received&) {
    return loopback::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 3000ms, false};
  });
  asio::io_context io;
  auto client = make_client(ca().ca_pem(), 300ms);
  const auto with_key = [&](std::string url) {
    Request request(Method::get, std::move(url));
    request.add_sensitive_header("Authorization", util::SecretBuffer("Bearer " + secret));
    return request;
  };
  const Fetched ok = run(io, fetch(client, with_key(server.base() + "/")));
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(server.received().at(0).headers.at("authorization"), "Bearer " + secret);

  std::vector<std::string> failures;
  failures.push_back(run(io, fetch(client, with_key(wrong_host.base() + "/"))).error);
  failures.push_back(run(io, fetch(client, with_key(stalls.base() + "/"))).error);
  failures.push_back(run(io, fetch(client, with_key("http://127.0.0.1:1/"))).error);
  Request broken = with_key(server.base() + "/");
  broken.add_sensitive_header("Authorization", util::SecretBuffer("Bearer " + secret + "\n"));
  failures.push_back(run(io, fetch(client, std::move(broken))).error);
  for (const auto& failure : failures) {
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
  }
}

TEST(HttpClient, HandsOverTheRawConnectionOfA101) {
  loopback::Server server([](const loopback::Received&) {
    return loopback::Reply{
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nHELLO",
        3000ms, false};
  });
  asio::io_context io;
  auto client = make_client();
  const auto upgrade = [&]() -> asio::awaitable<std::string> {
    Request request(Method::get, server.base() + "/ws");
    request.add_header("Connection", "Upgrade");
    request.add_header("Upgrade", "websocket");
    auto response = co_await client->send(std::move(request));
    if (!response) co_return response.error();
    if (response->status() != 101 || response->header("upgrade") != "websocket") co_return "not 101";
    auto connection = response->take_upgraded();
    if (!connection) co_return connection.error();
    auto& raw = **connection;
    while (raw.buffer.size() < 5) {
      auto [ec, n] = co_await raw.tcp->async_read_some(raw.buffer.prepare(64), loopback::kTuple);
      if (ec) co_return ec.message();
      raw.buffer.commit(n);
    }
    co_return boost::beast::buffers_to_string(raw.buffer.data());
  };
  EXPECT_EQ(run(io, upgrade()), "HELLO");
}

}  // namespace
}  // namespace platform::http
