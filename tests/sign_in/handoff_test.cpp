/*
 * Checks the sign-in handoff from the small text helpers up to a live loopback listener. The
 * helper tests compare pure results: a random proof, percent-encoding, the sign-in URL and the
 * device name. The listener tests start the real coroutine on its own runtime, talk to it over TCP
 * sockets and compare whole HTTP responses. A valid callback ends the coroutine, whose result then
 * travels through a promise to the test thread. Time limits run on a manual clock that the tests
 * move, so a two-second stall needs no two-second wait.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sign_in/device/device_name.hpp"
#include "sign_in/handoff/listen.hpp"
#include "sign_in/pkce/proof.hpp"
#include "sign_in/web_url/web_url.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using sign_in::handoff::AuthorizationGrant;
using sign_in::handoff::HandoffError;

// ---- proof and URL -------------------------------------------------------------------------------

bool is_base64url(std::string_view text) {
  // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(Proof, IsTwoFreshBase64UrlTextsAndAnS256Challenge) {
  auto first = sign_in::pkce::Proof::generate().value();
  auto second = sign_in::pkce::Proof::generate().value();
  // 43 characters is also the shortest verifier RFC 7636 permits, so a shorter text would break
  // the protocol and not just this test.
  EXPECT_EQ(first.state.size(), 43u);
  EXPECT_EQ(first.verifier.size(), 43u);
  EXPECT_TRUE(is_base64url(first.state.view()) && is_base64url(first.verifier.view()));
  // State and verifier must differ: the state travels openly in the sign-in URL, while the
  // verifier stays out of it and only its challenge is sent.
  EXPECT_NE(first.state.view(), first.verifier.view());
  EXPECT_NE(first.state.view(), second.state.view());
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(sign_in::pkce::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(WebUrl, EncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(sign_in::web_url::encode("http://127.0.0.1:53412/callback"),
            "http%3A%2F%2F127.0.0.1%3A53412%2Fcallback");
  // A space must become %20 and not the form-style plus sign, while the four unreserved marks ~ .
  // _ - pass through unchanged.
  EXPECT_EQ(sign_in::web_url::encode("a b~c.d_e-f"), "a%20b~c.d_e-f");
  // Encoding works on UTF-8 bytes, so one é gives two escapes. A literal plus has to be escaped,
  // since a form decoder would read it as a space.
  EXPECT_EQ(sign_in::web_url::encode("é+"), "%C3%A9%2B");
}

TEST(WebUrl, BuildsTheSignInUrl) {
  const std::string state(43, 's');
  const std::string challenge(43, 'c');
  // Only the base, the local flag and the name vary between the checks. The final flag decides
  // whether plain http to a loopback address is accepted.
  auto build = [&](std::string_view base, bool local, std::string_view name = "My laptop") {
    return sign_in::web_url::build_sign_in_url_with_local(
        base, state, challenge, "http://127.0.0.1:53412/callback", name, local);
  };
  // The handoff pairs come last and in this fixed order, because the result is compared as one
  // string. The redirect URI is encoded whole, so its colons and slashes cannot be taken for parts
  // of the outer URL.
  const std::string tail = "state=" + state + "&code_challenge=" + challenge +
                           "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A53412"
                           "%2Fcallback&device_name=My%20laptop";
  EXPECT_EQ(build("https://veltrano.example/desktop/sign-in", false).value(),
            "https://veltrano.example/desktop/sign-in?" + tail);
  // Own pairs kept (re-encoded) in order, the handoff's own pairs dropped.
  EXPECT_EQ(build("https://veltrano.example/in?ref=x&theme=dark+blue&state=old&a%2Fb=1", false).value(),
            "https://veltrano.example/in?theme=dark%20blue&a%2Fb=1&" + tail);
  EXPECT_EQ(build("http://127.0.0.1:8080/in", true).value(), "http://127.0.0.1:8080/in?" + tail);

  struct Refused {
    std::string_view base;
    bool local;
  };
  // Each row breaks one rule: http without the local flag, http to a remote host even with it, a
  // fragment, a user and password, a scheme other than http or https, and text that does not
  // parse.
  for (const auto& c : {Refused{"http://127.0.0.1:8080/in", false},
                        Refused{"http://veltrano.example/in", true},
                        Refused{"https://veltrano.example/in#frag", false},
                        Refused{"https://user:pw@veltrano.example/in", false},
                        Refused{"ftp://veltrano.example/in", false}, Refused{"not a url", false}}) {
    EXPECT_EQ(build(c.base, c.local).error(), HandoffError::SignInUrl) << c.base;
  }
  // A space, a tab and a control character normalize to nothing, and an empty name is refused with
  // its own error, distinct from a bad URL.
  EXPECT_EQ(build("https://veltrano.example/in", false, " \t\x01 ").error(), HandoffError::DeviceName);
}

// ---- device name ---------------------------------------------------------------------------------

TEST(DeviceName, Normalizes) {
  using sign_in::device::normalize_device_name;
  EXPECT_EQ(normalize_device_name("e\xCC\x81"), "\xC3\xA9");  // e + combining acute → é
  EXPECT_EQ(normalize_device_name("  my\tbox\n"), "mybox");    // controls removed, then trimmed
  EXPECT_EQ(normalize_device_name("\xC2\xA0name\xE2\x80\x83"), "name");  // Unicode white space
  EXPECT_EQ(normalize_device_name(std::string(100, 'a')), std::string(80, 'a'));
  // The cut to 80 characters comes after the trimming and is not followed by another trim: 79
  // letters, a space and a b make 81, so the b goes and the space stays at the end.
  EXPECT_EQ(normalize_device_name(std::string(79, 'a') + " b"), std::string(79, 'a') + " ");
  EXPECT_EQ(normalize_device_name(""), "");
}

TEST(DeviceName, TakesTheFirstSourceThatIsThere) {
  namespace dev = sign_in::device;
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/veltrano-machine-info-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ::close(fd);
  const std::string info = pattern;
  // The temporary stream is flushed and closed at the end of the statement, so the next lookup
  // reads the complete new content.
  auto write_info = [&](std::string_view text) { std::ofstream(info, std::ios::trunc) << text; };
  // Builds the replaceable inputs of the lookup. The lambdas capture by value because they outlive
  // this call's parameters; a nullopt stands for a source that is absent.
  auto sources = [&](std::optional<std::string> env_value, std::optional<std::string> host) {
    dev::NameSources s;
    s.env = [env_value](std::string_view name) -> std::optional<std::string> {
      if (name == "APP_DEVICE_NAME") return env_value;
      return std::nullopt;
    };
    s.machine_info = info;
    s.host_name = [host] { return host; };
    return s;
  };
  // The file holds an unrelated line first and then a quoted value with escaped quotes, so the
  // lookup must find the right key and undo the escapes.
  write_info("ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's \\\"Desk\\\"\"\n");
  EXPECT_EQ(dev::device_name(sources(" Studio ", "host-1")), "Studio");
  EXPECT_EQ(dev::device_name(sources("", "host-1")), "");  // set but empty: no fallback
  EXPECT_EQ(dev::device_name(sources("\xFF", "host-1")), "Ada's \"Desk\"");  // not UTF-8: skipped
  EXPECT_EQ(dev::device_name(sources(std::nullopt, "host-1")), "Ada's \"Desk\"");
  // An empty value in the file counts as absent and falls through to the host name, unlike an
  // empty environment value, which is taken as it is.
  write_info("PRETTY_HOSTNAME=\n");
  EXPECT_EQ(dev::device_name(sources(std::nullopt, "host-1")), "host-1");
  ::unlink(info.c_str());
  // A file that cannot be opened behaves like one without the entry. Without a host name either,
  // the fixed default below is used.
  EXPECT_EQ(dev::device_name(sources(std::nullopt, "host-1")), "host-1");
  EXPECT_EQ(dev::device_name(sources(std::nullopt, std::nullopt)), "Maker device");
}

// ---- the loopback listener -----------------------------------------------------------------------

const std::string kState = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters

// A listener on 127.0.0.1 running on its own runtime, with a manual clock for its limits.
class Listener {
 public:
  Listener() {
    // Port 0 lets the system pick a free port. It must be read before the acceptor is moved away,
    // since the expected redirect URI is built from it.
    tcp::acceptor acceptor(runtime_.strand(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    sign_in::handoff::Expected expected{util::SecretBuffer(kState), util::SecretBuffer("the-verifier"),
                                        "http://127.0.0.1:" + std::to_string(port_) + "/callback",
                                        "My laptop"};
    outcome_ = promise_.get_future();
    // Everything is passed as arguments, not captured: a coroutine's parameters live in its frame,
    // whereas the captures of this temporary lambda would be gone after the statement. The clock
    // and the promise go by reference, so both members must outlive the task.
    task_ = runtime_.spawn([](tcp::acceptor acceptor, sign_in::handoff::Expected expected,
                              util::async::Clock& clock,
                              std::promise<std::expected<AuthorizationGrant, HandoffError>>& promise)
                               -> asio::awaitable<void> {
      auto outcome = co_await sign_in::handoff::listen(std::move(acceptor), std::move(expected), clock);
      promise.set_value(std::move(outcome));
    }(std::move(acceptor), std::move(expected), clock_, promise_));
  }
  ~Listener() {
    // The body ends the work explicitly because promise_ is destroyed before runtime_, and the
    // coroutine still refers to it.
    task_.cancel();
    runtime_.stop();
  }

  // Connects, sends the pieces (a pause between them), and reads the answer until the listener
  // closes the connection. While waiting, the clock is moved on by `advance` now and then.
  std::string exchange(const std::vector<std::string>& pieces,
                       std::optional<util::async::Clock::duration> advance = std::nullopt) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The pause makes it likely that the pieces reach the listener in separate reads, which is
      // what the split request is meant to test.
      if (i > 0) std::this_thread::sleep_for(20ms);
      // A write error is ignored on purpose: the listener may answer and close before it has taken
      // all the bytes, and the answer read below is what counts.
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(pieces[i]), ec);
    }
    std::string answer;
    // At most 100 rounds of up to 100 ms each, so a silent listener fails the test after about ten
    // seconds instead of hanging it.
    for (int round = 0; round < 100; ++round) {
      pollfd fd{socket.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, 100) == 0) {
        if (advance) clock_.advance(*advance);
        continue;
      }
      char buffer[4096];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      // The normal way out: the listener closes, the read reports end of file, and the collected
      // text is returned. It is empty if the listener closed without answering.
      if (ec) return answer;
      answer.append(buffer, n);
    }
    ADD_FAILURE() << "the listener neither answered nor closed";
    return answer;
  }

  std::string get(const std::string& target, std::string_view method = "GET") {
    return exchange({std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
  }

  bool ended() { return outcome_.wait_for(0s) == std::future_status::ready; }
  // Takes the result out of the future, so it can be called once per listener. ended() only looks
  // and may be called at any time.
  std::expected<AuthorizationGrant, HandoffError> outcome() {
    EXPECT_EQ(outcome_.wait_for(5s), std::future_status::ready);
    return outcome_.get();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so the clock, which the coroutine uses by reference,
  // goes last.
  util::async::ManualClock clock_;
  util::async::Runtime runtime_{{.workers = 2}};
  std::uint16_t port_ = 0;
  std::promise<std::expected<AuthorizationGrant, HandoffError>> promise_;
  std::future<std::expected<AuthorizationGrant, HandoffError>> outcome_;
  util::async::Task task_;
};

// Spells out the full expected response, header order included, because the tests compare byte for
// byte. Any header change in the listener has to be repeated here.
std::string response(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kOk = response("200 OK", "Sign-in handoff received. Return to the app to finish.");
const std::string kBad = response("400 Bad Request", "Invalid sign-in callback.");
const std::string kNotFound = response("404 Not Found", "Not found.");
const std::string kNotAllowed = response("405 Method Not Allowed", "Method not allowed.");

TEST(Listen, AnswersBadRequestsAndKeepsWaitingUntilAValidCallback) {
  Listener listener;
  std::string wrong_state = kState;
  // Same length as the real state and different only in its last character, so a comparison of a
  // prefix or of the length alone would let it through.
  wrong_state.back() = 'X';
  const std::string headers_33 = [] {
    std::string head = "GET /callback?code=abc&state=" + kState + " HTTP/1.1\r\n";
    for (int i = 0; i < 33; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  struct Case {
    std::string request;
    std::string answer;
  };
  // The path is checked before the method: POST to /other gives 404, and only POST to /callback
  // gives 405. Even a denial with the right state gets 400 and leaves the listener waiting. The
  // codes of 257 characters and the 33 headers each lie one above what is accepted further down.
  const Case cases[] = {
      {"GET /callback?code=abc&state=" + wrong_state + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=abc&state=" + kState.substr(1) + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=abc&state=" + kState + "&error=access_denied HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?error=access_denied&state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=abc&code=abc&state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=a.c&state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=a%&state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?code=" + std::string(257, 'c') + "&state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback?state=" + kState + " HTTP/1.1\r\n\r\n", kBad},
      {"GET /callback/?code=abc&state=" + kState + " HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /other HTTP/1.1\r\n\r\n", kNotFound},
      {"POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kNotFound},
      {"POST /callback?code=abc&state=" + kState + " HTTP/1.1\r\n\r\n", kNotAllowed},
      {"garbage\r\n\r\n", kBad},
      {headers_33, kBad},
      {std::string(8193, 'a'), kBad},
  };
  // All cases go to the same listener, so each also shows that the request before it did no
  // lasting harm.
  for (const auto& c : cases) {
    EXPECT_EQ(listener.exchange({c.request}), c.answer) << c.request.substr(0, 80);
    EXPECT_FALSE(listener.ended());
  }
  // 32 header lines and a 256-character code, delivered in small pieces: accepted.
  std::string head = "GET /callback?code=" + std::string(256, 'C') + "&state=" + kState + " HTTP/1.1\r\n";
  for (int i = 0; i < 32; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  // The cuts fall inside tokens. The code starts at offset 19 and the state at 19 + 256 + 7 = 282,
  // so the cut at 10 splits the path and the one at 310 splits the state.
  EXPECT_EQ(listener.exchange({head.substr(0, 10), head.substr(10, 300), head.substr(310)}), kOk);
  auto grant = listener.outcome();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->code.view(), std::string(256, 'C'));
  EXPECT_EQ(grant->code_verifier.view(), "the-verifier");
  EXPECT_EQ(grant->redirect_uri, "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback");
  EXPECT_EQ(grant->device_name, "My laptop");
  // The listener has ended: its port is closed.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port()), ec);
  EXPECT_TRUE(ec);
}

TEST(Listen, ASimpleCallbackIsAccepted) {
  Listener listener;
  EXPECT_EQ(listener.get("/callback?code=abc&state=" + kState), kOk);
  // The view points into the temporary outcome, which lives until the end of this statement.
  EXPECT_EQ(listener.outcome()->code.view(), "abc");
}

TEST(Listen, AConnectionThatStallsIsDroppedAfterTwoSecondsWithoutAnAnswer) {
  Listener listener;
  // The request has no line end, so the listener keeps waiting for more. Each idle poll moves the
  // clock by two seconds, so the limit is reached even if the first move came before it was set.
  EXPECT_EQ(listener.exchange({"GET /callback?code=abc"}, 2s), "");
  EXPECT_FALSE(listener.ended());
  // The next connection is served normally.
  EXPECT_EQ(listener.get("/callback?code=abc&state=" + kState), kOk);
  EXPECT_TRUE(listener.outcome());
}

}  // namespace
