// The custom market gateway against a scripted loopback server: the bases it accepts, the bytes of
// its requests, and answers no exchange would give (malformed, oversized, wrong-typed, late or
// truncated, a repeated key, TLS failures). How it reads the exchange's own behaviour is tested
// against the simulated exchange (tests/sim_exchange/gateway_exchange_test.cpp).

#include "exchange/custom/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "exchange/custom/gateway/gateway_fixture.hpp"
#include "support/loopback_http.hpp"

namespace exchange::custom::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using loopback::json_reply;
using loopback::Received;
using loopback::Reply;
using Kind = maker::MakerError::Kind;

// Sent as the bearer token in these tests. The last test also searches failure texts for it, so it
// has to be a string that could not turn up there by chance.
constexpr std::string_view kSecret = "dk_live_secret_0123456789";

// Finds no variable whatever the name, so the environment of the machine running the tests cannot
// change the gateway's behaviour.
config::EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Reply reply(unsigned status, const nlohmann::json& body) { return json_reply(status, body.dump()); }

// Runs gateway coroutines on one io_context against a loopback server. GoogleTest builds a new
// fixture for each test, so the script, the list of received requests and the clock start afresh.
// A test sets a script first, then runs a call, then looks at the result and at what the server
// received.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest()
      : server_([](const Received&) { return json_reply(200, "{}"); }),
        key_{std::string("key-1"), std::string("acct-1"), util::SecretBuffer(kSecret)} {}

  // An empty base selects the fixture's own server under /v1. The result is dereferenced even
  // after a failed check, so callers must pass a base that make accepts.
  std::shared_ptr<Gateway> gateway(std::string base = {}, std::string ca = {}) {
    GatewayOptions options;
    // The gateway gets a pointer to the fixture's clock, so it must not be used after the fixture
    // is gone.
    options.clock = &clock_;
    options.http.env = no_environment();
    options.http.extra_trust_anchor_pem = std::move(ca);
    auto made = Gateway::make(base.empty() ? server_.base() + "/v1" : base,
                              std::move(options));
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // The future carries the coroutine's result, or its exception, out of the io_context.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // Once run has finished its work the context counts as stopped, and another run would return
    // at once. Restarting it lets one test call this helper many times.
    io_.restart();
    io_.run();
    // Does not wait in practice: io_.run returns when no work is left, and by then the coroutine
    // has ended.
    return future.get();
  }

  void script(loopback::Script s) { server_.set_script(std::move(s)); }
  std::vector<Received> received() const { return server_.received(); }
  Credential credential() const { return Credential(key_); }

  asio::io_context io_;
  util::async::ManualClock clock_;
  loopback::Server server_;
  keychain::DeviceKey key_;
};

// Starts from a recorded message, so the members other than the id and status keep a shape that
// the gateway can read.
nlohmann::json status_json(std::string rfq_id, std::string status = "open") {
  auto value = fixtures::load("ws_custom_rfq_status_open");
  value["rfq_id"] = std::move(rfq_id);
  value["status"] = std::move(status);
  return value;
}

// ---- the frame ----------------------------------------------------------------------------------

TEST_F(GatewayTest, AcceptsOnlyTlsOrLoopbackBasesWithoutCredentialsQueryOrFragment) {
  // One message covers plain HTTP to a host not accepted as loopback, another scheme, user
  // information, a query and a fragment, even when the last two are empty. Text that does not
  // parse as a URL gets a message of its own.
  const std::string tls = "Custom gateway requires the configured TLS exchange URL";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
    std::string base;
  };
  const std::vector<Case> cases = {
      {"https://api.example.invalid/v1/", "", "https://api.example.invalid/v1"},
      {"http://127.0.0.1:8080///", "", "http://127.0.0.1:8080"},
      {"http://localhost", "", "http://localhost"},
      {"http://[::1]:9/v1", "", "http://[::1]:9/v1"},
      {"http://LOCALHOST:9", "", "http://LOCALHOST:9"},
      {"http://127.1", "", "http://127.1"},
      {"http://[0:0:0:0:0:0:0:1]/", "", "http://[0:0:0:0:0:0:0:1]"},
      {"http://127.0.0.2", tls, ""},
      {"http://api.example.invalid", tls, ""},
      {"wss://api.example.invalid", tls, ""},
      {"https://user@api.example.invalid", tls, ""},
      {"https://:pw@api.example.invalid", tls, ""},
      {"https://api.example.invalid?x=1", tls, ""},
      {"https://api.example.invalid?", tls, ""},
      {"https://api.example.invalid#", tls, ""},
      {"not a url", "Invalid custom gateway URL", ""},
  };
  for (const auto& c : cases) {
    GatewayOptions options;
    options.http.env = no_environment();
    // Names under .invalid are reserved and do not resolve, so an accepted case also shows that
    // make does not need to reach the host.
    auto made = Gateway::make(c.url, std::move(options));
    if (c.error.empty()) {
      ASSERT_TRUE(made.has_value()) << c.url << ": " << made.error();
      EXPECT_EQ((*made)->base(), c.base);
    } else {
      EXPECT_EQ(made.error(), c.error) << c.url;
    }
  }
}

TEST_F(GatewayTest, TheCheckedHostIsTheContactedHost) {
  script([](const Received&) { return reply(200, status_json("r1")); });
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string base;
    std::string target;
  };
  // Bases that other URL parsers read with another host or path.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "\\@other.invalid", "/@other.invalid/custom-rfqs/r1"},
      {"http://127.0.0.1:" + port + "/v\t1/", "/v1/custom-rfqs/r1"},
      {" http://LOCALHOST:" + port + "/v1", "/v1/custom-rfqs/r1"},
  };
  for (const auto& c : cases) {
    auto status = run(gateway(c.base)->request("r1", credential()));
    ASSERT_TRUE(status.has_value()) << c.base << ": " << status.error();
    EXPECT_EQ(received().back().target, c.target) << c.base;
    // The token arriving at this server shows that the host which passed the check is the one that
    // was contacted.
    EXPECT_EQ(received().back().headers.at("authorization"), "Bearer " + std::string(kSecret));
  }
}

TEST_F(GatewayTest, ReadsAnswersWithinTheCapAndChecksTheStatusAfterTheBody) {
  // The wrapper takes 8 characters, six before the filler and two after it, so the body is exactly
  // as long as the cap allows.
  const std::string limit_body = "{\"x\":\"" + std::string(Gateway::kMaxBody - 8, 'a') + "\"}";
  ASSERT_EQ(limit_body.size(), Gateway::kMaxBody);
  const auto raw = [](unsigned status, std::string body) { return json_reply(status, std::move(body)); };
  struct Case {
    Reply answer;
    std::string error;
  };
  // The size is checked before the status: one byte over the cap gives "too large" even with a
  // 500. A body right at the cap gets through and fails only as a message. In the last case
  // substr(1) cuts the opening brace, so the added rfq_id stands in front of a member list that
  // has it again.
  const std::vector<Case> cases = {
      {reply(201, status_json("r1")), ""},
      {Reply{"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, false}, "Invalid custom response"},
      {json_reply(302, "{}", {{"Location", "/v1/elsewhere"}}), "Custom request failed (HTTP 302)"},
      {raw(409, "{\"code\":\"conflict\"}"), "Custom request failed (HTTP 409)"},
      {raw(200, "not json"), "Invalid custom response"},
      {raw(200, limit_body), "Exchange sent an invalid custom message"},
      {raw(200, limit_body + " "), "Custom response too large"},
      {raw(500, limit_body + " "), "Custom response too large"},
      // Read straight from the text, the record refuses a key given twice.
      {raw(200, "{\"rfq_id\":\"r1\"," + status_json("r1").dump().substr(1)), "Invalid custom message shape"},
  };
  auto gw = gateway();
  for (const auto& c : cases) {
    script([&c](const Received&) { return c.answer; });
    // The server's list grows over all cases, so the count is taken anew before each call.
    const std::size_t before = received().size();
    auto status = run(gw->request("r1", credential()));
    EXPECT_EQ(status ? std::string() : status.error(), c.error);
    EXPECT_EQ(received().size(), before + 1) << c.error;  // nothing followed, nothing retried
  }
  script([](const Received&) { return Reply{"", std::nullopt, true}; });  // no answer at all
  EXPECT_EQ(run(gw->read("/custom-rfqs/r1", "custom_rfq_status", credential())).error(),
            "Custom read unavailable");
}

// Every custom request has 5 seconds in all: a head or a body that comes later is unavailable.
TEST_F(GatewayTest, ALateAnswerIsUnavailable) {
  // The first target gets no bytes, and the others get a head and the start of a body far short of
  // the 500 bytes it announces. The delay of 8 seconds outlasts the limit, so it is the gateway
  // that has to give up.
  script([](const Received& r) {
    if (r.target.ends_with("/late-head")) return Reply{"", 8000ms, false};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"as_of\":", 8000ms, false};
  });
  auto gw = gateway();
  // Measured in real time, as the limit does not depend on the manual clock, which this test never
  // advances.
  const auto started = std::chrono::steady_clock::now();
  // The three calls are started before the context runs, so their limits pass side by side. One
  // after another they would need about 15 seconds and miss the upper bound below.
  auto head = asio::co_spawn(io_, gw->read("/late-head", "custom_rfq_status", credential()), asio::use_future);
  auto body = asio::co_spawn(io_, gw->read("/late-body", "custom_rfq_status", credential()), asio::use_future);
  auto maker = asio::co_spawn(io_, gw->maker_settings(credential()), asio::use_future);
  io_.run();
  // The two texts tell apart where the time ran out: no head at all, or a head without its full
  // body.
  EXPECT_EQ(head.get().error(), "Custom read unavailable");
  EXPECT_EQ(body.get().error(), "Custom response unavailable");
  EXPECT_EQ(maker.get().error().kind, Kind::unavailable);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms of slack for timers. The upper one stays under the server's 8
  // seconds, so a call that waited for the server would fail here.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7000ms);
}

TEST_F(GatewayTest, RefusesACredentialWithAControlCharacterBeforeSending) {
  auto gw = gateway();
  // A line feed would end the header line and let the rest of the key be taken for further header
  // text.
  keychain::DeviceKey line_feed{std::nullopt, std::nullopt, util::SecretBuffer("abc\ndef")};
  EXPECT_EQ(run(gw->request("r1", Credential(line_feed))).error(), "Invalid custom credential");
  EXPECT_EQ(run(gw->maker_settings(Credential(line_feed))).error().kind, Kind::invalidRequest);
  // Still empty after two calls, so both refusals came before anything was sent.
  EXPECT_TRUE(received().empty());
  // A tab is allowed inside an HTTP header value, so this key is accepted and must arrive
  // unchanged.
  keychain::DeviceKey tab{std::nullopt, std::nullopt, util::SecretBuffer("abc\tdef")};
  script([](const Received&) { return reply(200, status_json("r1")); });
  EXPECT_TRUE(run(gw->request("r1", Credential(tab))).has_value());
  EXPECT_EQ(received().at(0).headers.at("authorization"), "Bearer abc\tdef");
}

TEST_F(GatewayTest, StatusReadsOfOneGatewayNeverOverlap) {
  // The pause keeps the first answer open long enough that an overlapping second request would
  // need its own connection. The id is cut from the end of the target, so each answer fits the
  // request it belongs to.
  script([](const Received& r) {
    std::this_thread::sleep_for(50ms);
    return reply(200, status_json(r.target.substr(r.target.rfind('/') + 1)));
  });
  auto gw = gateway();
  // Both reads are queued before the context runs. The run helper would finish the first before
  // starting the second and prove nothing.
  auto first = asio::co_spawn(io_, gw->request("r1", credential()), asio::use_future);
  auto second = asio::co_spawn(io_, gw->request("r2", credential()), asio::use_future);
  io_.run();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // The second waited for the first and then reused its kept-alive connection.
  EXPECT_EQ(server_.connections(), 1u);
}

// ---- answers outside the exchange's shapes ------------------------------------------------------

// A maker mutation takes only a well-formed answer of a listed shape; nothing else proves that the
// mutation did not take effect.
TEST_F(GatewayTest, MakerMutationsTakeOnlyWellFormedAnswers) {
  // The filler alone fills the cap, so the wrapper pushes the body over it.
  const std::string big = "{\"x\":\"" + std::string(Gateway::kMaxBody, 'a') + "\"}";
  const auto invalid = maker::MakerError::of(Kind::invalidResponse);
  struct Case {
    Reply answer;
    maker::MakerError error;
  };
  // Only the broken connection counts as unavailable: it announces 100 bytes and closes after
  // five. The other answers arrive complete but cannot be used: empty, too large, not JSON, or an
  // error without a listed code.
  const std::vector<Case> cases = {
      {json_reply(200, ""), invalid},
      {json_reply(200, big), invalid},
      {Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"upd", std::nullopt, true},
       maker::MakerError::of(Kind::unavailable)},
      {json_reply(502, "<html>bad gateway</html>"), invalid},
      {json_reply(409, "not json"), invalid},
      {reply(409, nlohmann::json{{"message", "no"}}), invalid},
      {reply(409, test::error_body("teapot")), invalid},
  };
  auto gw = gateway();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script([&c = cases[i]](const Received&) { return c.answer; });
    auto ack = run(gw->maker_mutate(Submit{11, "rfq_1", "3.25", 1767224600000, std::nullopt}, credential()));
    ASSERT_FALSE(ack.has_value()) << "case " << i;
    EXPECT_EQ(ack.error(), cases[i].error) << "case " << i << " " << maker::to_json(ack.error()).dump();
    // Even a 409, which looks like a refusal, must leave the outcome open when its body has no
    // listed code. A caller told otherwise might send the same change twice.
    EXPECT_FALSE(maker::proves_not_applied(ack.error())) << "case " << i;
  }
  // One request for each case: a mutation whose outcome is unknown is not sent again by the
  // gateway.
  EXPECT_EQ(received().size(), cases.size());
}

TEST_F(GatewayTest, TakeSideAnswersOutsideTheExchangesShapesAreInvalid) {
  auto gw = gateway();
  // An unlisted error code, a success without the expected members and a 500 that is not JSON must
  // end in the same error, so callers need not tell them apart.
  const std::vector<Reply> answers = {reply(400, test::error_body("teapot")), json_reply(200, "{}"),
                                      json_reply(500, "oops")};
  for (const auto& answer : answers) {
    clock_.advance(1s);
    script([&answer](const Received&) { return answer; });
    EXPECT_EQ(run(gw->preview(test::rfq(), credential())).error(), PreviewError(InvalidResponse{})) << answer.bytes;
  }
  // An array cut off after its first element, so this body fails at parsing, before its shape
  // matters.
  script([](const Received&) { return json_reply(200, "[1,"); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential())).error().kind, create::CreateError::Kind::InvalidResponse);
  // Three previews and one create make four requests, so none of the failures led to a retry.
  EXPECT_EQ(received().size(), 4u);
}

// ---- TLS ----------------------------------------------------------------------------------------

TEST_F(GatewayTest, SpeaksTlsAndNoFailureNamesTheDeviceKey) {
  loopback::TestCa ca;
  loopback::Server tls([](const Received&) { return reply(200, status_json("r1")); },
                       std::pair{ca.cert("good"), ca.key("good")});
  // The test CA is handed over as an extra trust anchor, as no system store would know it.
  auto gw = gateway(tls.base(), ca.ca_pem());
  ASSERT_TRUE(run(gw->request("r1", credential())).has_value());
  EXPECT_EQ(tls.received().at(0).headers.at("authorization"), "Bearer " + std::string(kSecret));

  // This server and the next use certificates from the same CA that the gateway is told to trust,
  // so an unknown issuer cannot be the reason for their failure.
  loopback::Server wrong([](const Received&) { return reply(200, status_json("r1")); },
                         std::pair{ca.cert("other"), ca.key("other")});
  loopback::Server expired([](const Received&) { return reply(200, status_json("r1")); },
                           std::pair{ca.cert("expired"), ca.key("expired")});
  std::vector<std::string> texts;
  // Four calls on each of two servers give eight texts. They cover the plain messages of request
  // and mutate and the JSON forms of the maker and preview errors, since each kind is put together
  // separately.
  for (const auto* server : {&wrong, &expired}) {
    auto failing = gateway(server->base(), ca.ca_pem());
    texts.push_back(run(failing->request("r1", credential())).error());
    texts.push_back(run(failing->mutate(Cancel{1, "r1"}, credential())).error());
    texts.push_back(maker::to_json(run(failing->custom_risk(credential())).error()).dump());
    texts.push_back(util::json::to_text(run(failing->preview(test::rfq(), credential())).error()));
  }
  // An empty list means that the handshake failed before a request, and with it the Authorization
  // header, reached either server.
  EXPECT_TRUE(wrong.received().empty());
  EXPECT_TRUE(expired.received().empty());
  for (const auto& text : texts) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace
}  // namespace exchange::custom::gateway
