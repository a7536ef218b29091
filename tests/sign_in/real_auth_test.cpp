/*
 * Drives RealAuth through whole sign-ins and sign-outs against one loopback server that plays both
 * the sign-in page and the exchange. A sign-in first probes both, then hands a URL to the
 * fixture's browser function, which starts a thread that sends callbacks to the redirect URI found
 * in that URL; the resulting code is then redeemed at the server. Server, browser threads and test
 * share the fixture's fields, with mutex_ guarding what the callbacks touch. The sign-in time
 * limits run on a manual clock, so a test must first make sure that a limit has started before it
 * moves the time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_real/reachability/reachability.hpp"
#include "auth_real/real_auth.hpp"
#include "sign_in/pkce/proof.hpp"
#include "sign_in/web_url/form.hpp"
#include "support/loopback_http.hpp"
#include "util/url/url.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Adjacent raw strings join into one JSON object without line breaks. The tests look for its
// api_key, key id and account_id in the key that sign_in returns.
const std::string kKey =
    R"({"account_id":"acct-1","api_key":"vlt_live_secret","key":{"id":"key-1","name":"My laptop",)"
    R"("kind":"desktop","display_prefix":"vlt_live_se","created_at":1700000000000}})";

// The zero Content-Length tells the client that the answer is complete, so it does not wait for a
// body.
loopback::Reply empty_reply(unsigned status) {
  return loopback::Reply{"HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n",
                         std::nullopt, false};
}

// Returns the decoded pairs by name. If a name occurs twice, the last value wins.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto parsed = util::url::Url::parse(url).value();
  std::map<std::string, std::string> out;
  for (auto& [name, value] : sign_in::web_url::parse_form(parsed.query().value_or(""))) out[name] = value;
  return out;
}

// The addresses here use plain http and ws, which need allow_insecure_localhost. The {port} mark
// stays in the template because the port is not known until a sign-in opens its listener.
config::Config local_config(std::string sign_in_url, std::string http_url) {
  config::Config config;
  config.sign_in_url = std::move(sign_in_url);
  config.exchange_http_url = std::move(http_url);
  config.exchange_ws_url = "ws://127.0.0.1:1/v1/ws";
  config.callback_template = "http://127.0.0.1:{port}/callback";
  config.allow_insecure_localhost = true;
  return config;
}

// Waits until a client has connected to the silent port (the connection is taken and kept open):
// by then the probe that made it, and its time limit, are under way.
void await_connection(asio::ip::tcp::acceptor& silent, std::vector<asio::ip::tcp::socket>& held) {
  // Without this, accept would block for ever when no client comes. As it is, 500 tries with 10 ms
  // between them give up after about five seconds.
  silent.non_blocking(true);
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    auto socket = silent.accept(ec);
    if (!ec) {
      // The socket is handed to the caller because destroying it would close the connection, and
      // the probe would then fail at once instead of running into its limit.
      held.push_back(std::move(socket));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no connection came";
}

// Sends one raw request to the callback and returns the answer's status line.
std::string deliver(const std::string& redirect_uri, const std::string& query) {
  // The query goes into the request as given, without encoding, so a test decides the exact bytes
  // the listener sees.
  auto url = util::url::Url::parse(redirect_uri).value();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), *url.port()}, ec);
  // This text takes the place of a status line, so a test can check that the port is closed with
  // the same comparison it uses for answers.
  if (ec) return "connect failed";
  const std::string request = "GET " + url.path() + "?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  char buffer[1024];
  // Reads until the listener closes the connection, which arrives here as an error code.
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  // If there is no line end, find gives npos and the whole text is returned, which is an empty
  // string when nothing was answered.
  return answer.substr(0, answer.find("\r\n"));
}

// The exchange and its sign-in page on one loopback server, and a browser that follows the
// sign-in URL the way the page would: it answers the redirect URI with a code.
class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    // The real script is installed here and not where server_ is declared, because it uses mutex_
    // and reply fields that are constructed after the server.
    server_.set_script([this](const loopback::Received& r) { return answer(r); });
  }
  ~SignIn() override {
    // Destroying a thread that is still joinable ends the program, and the threads write to the
    // fixture, so they must finish before its members go.
    for (auto& t : browser_threads_) t.join();
  }

  // Serves as the whole remote side. The replies are read from fields under the lock, so a test
  // can change them between two sign-ins without a new server. Redemption is answered with 201
  // whatever the body, which lets a test pair a success status with a bad key.
  loopback::Reply answer(const loopback::Received& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/in") return empty_reply(page_status_);
    if (r.target == "/v1/catalog") return empty_reply(catalog_status_);
    if (r.target == "/v1/auth/desktop/redeem") return loopback::json_reply(201, redeem_body_);
    if (r.method == "DELETE") return revoke_reply_;
    return empty_reply(404);
  }

  std::shared_ptr<auth_real::RealAuth> make_auth() {
    // The surplus slashes are there to be cleaned up; api_base() is expected to end in exactly
    // one.
    return make_auth(local_config(server_.base() + "/in", server_.base() + "/v1///"));
  }
  std::shared_ptr<auth_real::RealAuth> make_auth(const config::Config& config) {
    auto made = auth_real::RealAuth::create(runtime_, config,
                                            [this](const std::string& url) { return browse(url); },
                                            clock_);
    // The message after the check is evaluated only when the check fails, which is the only case
    // in which error() holds something.
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // Takes the place of the system browser. The URL is recorded even when opening fails, so
  // browsed() counts attempts. With no callbacks set, it reports success and leaves the sign-in
  // waiting.
  util::Status browse(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    if (!browser_works_) return util::fail("no browser");
    if (callbacks_.empty()) return {};
    auto query = query_of(url);
    std::vector<std::string> callbacks;
    for (const auto& c : callbacks_) {
      std::string q = c;
      // Seven is the length of the mark {state}. The inserted state is base64url text without
      // braces, so the loop cannot find the mark again in what it has just inserted.
      for (auto at = q.find("{state}"); at != std::string::npos; at = q.find("{state}")) {
        q.replace(at, 7, query["state"]);
      }
      callbacks.push_back(q);
    }
    // The callbacks are sent from another thread because deliver blocks until the listener
    // answers, while this function has to return for the sign-in to go on. Redirect and callbacks
    // are captured by value, as both locals are gone by then.
    browser_threads_.emplace_back([this, redirect = query["redirect_uri"], callbacks] {
      for (const auto& q : callbacks) {
        const auto status = deliver(redirect, q);
        // Locked only after the answer is in: holding the mutex during the exchange would block
        // the server script and the test.
        std::lock_guard lock(mutex_);
        callback_answers_.push_back(status);
      }
    });
    return {};
  }

  // Runs a sign-in on the runtime; its result arrives through the future.
  std::future<util::Result<keychain::DeviceKey>> start(auth_real::RealAuth& auth,
                                                       std::string name = "My laptop") {
    // Shared between this function and the coroutine, so the promise stays alive until the result
    // is set, even after start has returned.
    auto promise = std::make_shared<std::promise<util::Result<keychain::DeviceKey>>>();
    auto future = promise->get_future();
    // auth is passed by reference, so the caller has to keep it alive until the sign-in has ended.
    // The task handle is stored in the fixture and thereby outlasts the call.
    tasks_.push_back(runtime_.spawn([](auth_real::RealAuth& auth, std::string name,
                                       std::shared_ptr<std::promise<util::Result<keychain::DeviceKey>>> promise)
                                        -> asio::awaitable<void> {
      promise->set_value(co_await auth.sign_in(std::move(name)));
    }(auth, std::move(name), promise)));
    return future;
  }

  util::Result<keychain::DeviceKey> sign_in(auth_real::RealAuth& auth, std::string name = "My laptop") {
    auto future = start(auth, std::move(name));
    // This is real time, not the manual clock: it only bounds how long a hanging sign-in holds up
    // the test before a failure is noted.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  std::size_t browsed() {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  void wait_for_browser(std::size_t count) {
    // Polls for up to about five seconds. Once it succeeds, urls_ holds at least count entries and
    // the sign-in has passed its probes.
    for (int i = 0; i < 500 && browsed() < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(browsed(), count);
  }

  util::async::ManualClock clock_;
  util::async::Runtime runtime_{{.workers = 2}};
  loopback::Server server_{[](const loopback::Received&) { return empty_reply(500); }};
  std::mutex mutex_;
  unsigned page_status_ = 200;
  unsigned catalog_status_ = 200;
  std::string redeem_body_ = kKey;
  loopback::Reply revoke_reply_ = empty_reply(200);
  bool browser_works_ = true;
  // By default the person approves at once: one callback with a code and the state taken from the
  // URL.
  std::vector<std::string> callbacks_ = {"code=abc&state={state}"};
  std::vector<std::string> urls_;
  std::vector<std::string> callback_answers_;
  std::vector<std::thread> browser_threads_;
  std::vector<util::async::Task> tasks_;
};

// Follows one complete sign-in and compares both ends: what the browser was given and what the
// exchange received.
TEST_F(SignIn, ABrowserApprovalEndsInARedeemedKey) {
  callbacks_ = {"error=access_denied&state={state}", "code=abc&state={state}"};  // a deny first
  auto auth = make_auth();
  EXPECT_EQ(auth->api_base(), server_.base() + "/v1/");
  // The surrounding spaces are trimmed and the tab is removed, not turned into a space, so the
  // name arrives as Mylaptop in the URL and in the redeem request.
  auto key = sign_in(*auth, "  My\tlaptop ");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, "key-1");
  EXPECT_EQ(key->account_id, "acct-1");
  EXPECT_EQ(key->secret.view(), "vlt_live_secret");
  // The sign-in can finish before the browser thread has stored its last status line, so the
  // threads are joined before the list is read. Clearing them keeps the destructor from joining a
  // second time, which would throw.
  for (auto& t : browser_threads_) t.join();
  browser_threads_.clear();
  EXPECT_EQ(callback_answers_, (std::vector<std::string>{"HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}));

  // The URL carried the challenge of the verifier that was redeemed with the code.
  auto query = query_of(urls_.at(0));
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["device_name"], "Mylaptop");
  const auto received = server_.received();
  const auto redeem = std::find_if(received.begin(), received.end(), [](const auto& r) {
    return r.target == "/v1/auth/desktop/redeem";
  });
  ASSERT_NE(redeem, received.end());
  auto body = nlohmann::json::parse(redeem->body);
  EXPECT_EQ(body["code"], "abc");
  // The verifier itself is not in the URL, so the test hashes the redeemed one again and compares
  // it with the challenge the browser was given.
  EXPECT_EQ(sign_in::pkce::code_challenge(body["code_verifier"].get<std::string>()),
            query["code_challenge"]);
  EXPECT_EQ(body["redirect_uri"], query["redirect_uri"]);
  EXPECT_EQ(body["device_name"], "Mylaptop");
  // The probes came first: HEAD of the sign-in page and of the catalog.
  EXPECT_EQ(received.at(0).method, "HEAD");
}

TEST_F(SignIn, ReachabilityDecidesBeforeAnyBrowser) {
  struct Case {
    unsigned page;
    unsigned catalog;
    std::string expected;  // empty: reachable
  };
  // The two addresses are judged differently: a 404 stops the sign-in when it comes from the page
  // but not when it comes from the catalog. 502 and 503 count as unreachable, while 401 and 301
  // show that something answers. If both fail, as with 503 and 503, the page's sentence is given.
  const Case cases[] = {
      {404, 200, "The sign-in page isn't available yet. Try again later."},
      {200, 404, ""},
      {503, 503, "The sign-in page isn't available yet. Try again later."},
      {200, 502, "Can't reach the exchange right now. Try again later."},
      {401, 301, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      page_status_ = c.page;
      catalog_status_ = c.catalog;
    }
    auto auth = make_auth();
    auto got = sign_in(*auth);
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.page << " " << c.catalog;
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.page << " " << c.catalog;
    }
  }
  // Only the rows 200/404 and 401/301 get as far as the browser, hence two. The three refused rows
  // must not add to the count.
  EXPECT_EQ(browsed(), 2u);
}

TEST(Reachability, AHeadRefusedWith405IsAskedAgainWithGet) {
  std::vector<std::string> methods;
  std::mutex mutex;
  unsigned get_status = 503;
  loopback::Server server([&](const loopback::Received& r) {
    std::lock_guard lock(mutex);
    methods.push_back(r.method);
    // HEAD gets 405 each time, so the result of a probe rests on the GET that follows.
    return empty_reply(r.method == "HEAD" ? 405 : get_status);
  });
  util::async::Runtime runtime({.workers = 2});
  platform::http::ClientOptions options;
  options.timeout = 5s;
  // Keeps a proxy configured on the machine from taking over the requests to the loopback server.
  options.use_proxy = false;
  auto client = platform::http::Client::create(options).value();
  auto probe = [&](bool strict) {
    return runtime.block_on(auth_real::reachability::probe(client, server.base() + "/in", strict,
                                                           util::async::Clock::steady()));
  };
  // 503 fails even the lenient probe. With 404 the strict probe fails and the lenient one passes,
  // the same difference as between page and catalog above.
  EXPECT_FALSE(probe(false));
  get_status = 404;
  EXPECT_FALSE(probe(true));
  EXPECT_TRUE(probe(false));
  // Three probes, each a HEAD followed by one GET: the fallback is not remembered from one probe
  // to the next.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET", "HEAD", "GET"}));
}

TEST_F(SignIn, AProbeThatTakesLongerThanFiveSecondsCountsAsUnreachable) {
  // A port that accepts connections but never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  // Only the page address is silent; the catalog on server_ answers, so the error can come from
  // the page alone.
  auto auth = make_auth(local_config(
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/in",
      server_.base() + "/v1"));
  auto future = start(*auth);
  std::vector<asio::ip::tcp::socket> held;
  await_connection(silent, held);
  // Stops one millisecond short of the limit, then takes the last step: 4999 + 1 = 5000 ms. The
  // short real wait between them gives a sign-in that ends too early time to show itself.
  clock_.advance(4999ms);
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "The sign-in page isn't available yet. Try again later.");
  EXPECT_EQ(browsed(), 0u);
}

TEST_F(SignIn, ACancelDuringTheProbesEndsTheSignInBeforeAnyBrowser) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  auto auth = make_auth(local_config(
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/in",
      server_.base() + "/v1"));
  // A cancel with nothing running must not be stored up, or the sign-in started next would end at
  // once.
  runtime_.block_on(auth->cancel());  // before the sign-in: no effect on it
  auto future = start(*auth);
  std::vector<asio::ip::tcp::socket> held;
  await_connection(silent, held);
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  // The clock has not moved in this test, so the five-second limit cannot be what ends the sign-in
  // here.
  runtime_.block_on(auth->cancel());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "Sign-in cancelled.");
  EXPECT_EQ(browsed(), 0u);
}

TEST_F(SignIn, ACancelWhileWaitingForTheBrowserEndsTheSignInAndClosesThePort) {
  callbacks_.clear();  // the browser opens but the person does nothing
  auto auth = make_auth();
  auto future = start(*auth);
  wait_for_browser(1);
  runtime_.block_on(auth->cancel());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "Sign-in cancelled.");
  // The redirect URI still names the port of the cancelled sign-in, and nothing may accept there
  // any more. The query does not matter, as the connection already fails.
  EXPECT_EQ(deliver(query_of(urls_.at(0))["redirect_uri"], "code=abc"), "connect failed");
}

TEST_F(SignIn, ANewerSignInReplacesTheWaitingOne) {
  callbacks_.clear();
  auto auth = make_auth();
  auto first = start(*auth);
  // The first sign-in must have opened its browser before callbacks_ is changed below; otherwise
  // it could pick up the approval meant for the second.
  wait_for_browser(1);
  {
    std::lock_guard lock(mutex_);
    callbacks_ = {"code=second&state={state}"};
  }
  auto second = start(*auth);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  // The replaced sign-in gets the same result as one cancelled by the person, so callers do not
  // have to handle a further case.
  EXPECT_EQ(first.get().error(), "Sign-in cancelled.");
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  // Each sign-in has its own listener and port, so a late callback for the first cannot reach the
  // second.
  EXPECT_NE(query_of(urls_.at(0))["redirect_uri"], query_of(urls_.at(1))["redirect_uri"]);
}

TEST_F(SignIn, NoCallbackWithinSixHundredSecondsTimesOut) {
  callbacks_.clear();
  auto auth = make_auth();
  auto future = start(*auth);
  wait_for_browser(1);
  // Once the listener answers, its task (and the handoff limit beside it) is running.
  EXPECT_EQ(deliver(query_of(urls_.at(0))["redirect_uri"], "code=abc"), "HTTP/1.1 400 Bad Request");
  // 599 + 1 = 600 seconds: nothing may happen at 599, and the last second ends the wait. The
  // rejected callback above did not end or restart it.
  clock_.advance(599s);
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get().error(), "Sign-in timed out. Restart sign-in.");
}

TEST_F(SignIn, StartFailuresAndBadKeysGiveTheirSentences) {
  auto auth = make_auth();
  // The name normalizes to nothing and is refused before a browser opens, which the count of zero
  // confirms.
  EXPECT_EQ(sign_in(*auth, " \t ").error(), "Set a nonempty APP_DEVICE_NAME and restart the app.");
  EXPECT_EQ(browsed(), 0u);
  browser_works_ = false;
  EXPECT_EQ(sign_in(*auth).error(), "Could not open your browser. Restart sign-in.");
  browser_works_ = true;
  // Each field is present, but the key is empty. The exchange may have created a device key all
  // the same, so the sentence sends the person to the web account menu.
  redeem_body_ = R"({"account_id":"acct-1","api_key":"","key":{"id":"key-1","name":"n","kind":"k",)"
                 R"("display_prefix":"p","created_at":1}})";
  EXPECT_EQ(sign_in(*auth).error(),
            "Invalid sign-in response. Restart sign-in; check device keys in the web account menu.");
  // A 201 whose body has none of the expected fields gives the general sentence, not the one for
  // an empty key.
  redeem_body_ = R"({"code":"x"})";
  EXPECT_EQ(sign_in(*auth).error(),
            "Could not finish sign-in. Restart sign-in; if a key was created, revoke it in the web "
            "account menu.");
}

TEST_F(SignIn, RevokeDeletesTheKeyOnTheExchange) {
  auto auth = make_auth();
  // Builds a new key for each call, with an id whose space and slash need encoding in the request
  // path.
  auto key = [] {
    return keychain::DeviceKey{"key 1/x", "acct-1", util::SecretBuffer("vlt_live_secret")};
  };
  struct Case {
    loopback::Reply reply;
    std::string expected;  // empty: success
  };
  const std::string pending =
      "Server revocation pending. Retry sign-out, or revoke this device in the web account menu.";
  // Success is a plain 200, or a 401 whose code says that the key no longer works. Another code, a
  // body that is not JSON, 204 and 500 leave the revocation pending. The padded row carries the
  // accepted code key_revoked but is longer than 16384 bytes, so it is not accepted either.
  const Case cases[] = {
      {empty_reply(200), ""},
      {loopback::json_reply(401, R"({"code":"key_revoked"})"), ""},
      {loopback::json_reply(401, R"({"code":"unauthorized","message":"m"})"), ""},
      {loopback::json_reply(401, R"({"code":"forbidden"})"), pending},
      {loopback::json_reply(401, "not json"), pending},
      {loopback::json_reply(401, R"({"code":"key_revoked","pad":")" + std::string(16384, 'x') + "\"}"),
       pending},
      {empty_reply(204), pending},
      {empty_reply(500), pending},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      revoke_reply_ = c.reply;
    }
    auto got = runtime_.block_on(auth->revoke(key()));
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.reply.bytes.substr(0, 60);
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.reply.bytes.substr(0, 60);
    }
  }
  const auto received = server_.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().method, "DELETE");
  // The slash in the id becomes %2F and so stays inside one path segment; unescaped, it would
  // address a different resource.
  EXPECT_EQ(received.back().target, "/v1/api-keys/key%201%2Fx");
  EXPECT_EQ(received.back().headers.at("authorization"), "Bearer vlt_live_secret");

  // Without a key id there is no address to delete. The count taken before and after shows that
  // the call fails locally.
  const auto before = server_.received().size();
  EXPECT_EQ(runtime_.block_on(auth->revoke({std::nullopt, "acct-1", util::SecretBuffer("s")})).error(),
            "Device key ID is missing; revoke it from the web account menu");
  EXPECT_EQ(server_.received().size(), before);  // nothing sent
}

TEST_F(SignIn, RevokeWithoutAnAnswerAsksToReconnect) {
  // The server lives only in the inner block. Once it is gone nothing listens on its port, and a
  // request there gets no answer at all.
  std::uint16_t port;
  {
    loopback::Server gone([](const loopback::Received&) { return empty_reply(200); });
    port = gone.port();
  }
  auto auth = make_auth(
      local_config(server_.base() + "/in", "http://127.0.0.1:" + std::to_string(port) + "/v1"));
  // No answer gives a different sentence from a refusing answer: here a working connection is what
  // the person needs first.
  EXPECT_EQ(runtime_.block_on(auth->revoke({"k", "a", util::SecretBuffer("s")})).error(),
            "Server revocation pending. Reconnect to the internet and retry sign-out.");
}

TEST(RealAuthCreate, RefusesAnInvalidConfiguration) {
  util::async::Runtime runtime({.workers = 2});
  config::Config config;
  config.sign_in_url = "https://veltrano.example/desktop/sign-in";
  config.exchange_http_url = "http://api.veltrano.example/v1";  // plain http to a remote host
  config.exchange_ws_url = "wss://api.veltrano.example/v1/ws";
  config.callback_template = "http://127.0.0.1:{port}/callback";
  // The real browser opener can be passed without opening anything, because create fails before a
  // sign-in exists.
  auto made = auth_real::RealAuth::create(runtime, config, auth_real::system_browser);
  ASSERT_FALSE(made);
  // Compares with the validator's own error instead of a copied sentence, so rewording it does not
  // break this test.
  EXPECT_EQ(made.error(), config::Config::validate_real(config).error());
}

}  // namespace
