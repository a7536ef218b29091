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

constexpr std::string_view kSecret = "dk_live_secret_0123456789";

config::EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Reply reply(unsigned status, const nlohmann::json& body) { return json_reply(status, body.dump()); }

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest()
      : server_([](const Received&) { return json_reply(200, "{}"); }),
        key_{std::string("key-1"), std::string("acct-1"), util::SecretBuffer(kSecret)} {}

  std::shared_ptr<Gateway> gateway(std::string base = {}, std::string ca = {}) {
    GatewayOptions options;
    options.clock = &clock_;
    options.http.env = no_environment();
    options.http.extra_trust_anchor_pem = std::move(ca);
    auto made = Gateway::make(base.empty() ? server_.base() + "/v1" : base, io_.get_executor(),
                              std::move(options));
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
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

nlohmann::json status_json(std::string rfq_id, std::string status = "open") {
  auto value = fixtures::load("ws_custom_rfq_status_open");
  value["rfq_id"] = std::move(rfq_id);
  value["status"] = std::move(status);
  return value;
}

nlohmann::json ack_json(std::uint64_t update_id, std::string operation, std::string status = "accepted") {
  nlohmann::json ack{{"update_id", update_id}, {"operation", operation}, {"status", status}};
  if (status == "error") {
    ack["error"] = {{"code", "conflict"}, {"detail", "quote moved"}, {"rule", "quote_version"}};
  } else if (operation == "custom_subscription") {
    ack["subscription_id"] = "s_1";
  } else {
    ack["rfq_id"] = "rfq_1";
    if (operation != "custom_rfq" && operation != "custom_rfq_cancel") {
      ack["quote_id"] = "q1";
      ack["version"] = 1;
    }
  }
  return ack;
}

// ---- the frame ----------------------------------------------------------------------------------

TEST_F(GatewayTest, AcceptsOnlyTlsOrLoopbackBasesWithoutCredentialsQueryOrFragment) {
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
    auto made = Gateway::make(c.url, io_.get_executor(), std::move(options));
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
    EXPECT_EQ(received().back().headers.at("authorization"), "Bearer " + std::string(kSecret));
  }
}

TEST_F(GatewayTest, ReadsAnswersWithinTheCapAndChecksTheStatusAfterTheBody) {
  const std::string limit_body = "{\"x\":\"" + std::string(Gateway::kMaxBody - 8, 'a') + "\"}";
  ASSERT_EQ(limit_body.size(), Gateway::kMaxBody);
  const auto raw = [](unsigned status, std::string body) { return json_reply(status, std::move(body)); };
  struct Case {
    Reply answer;
    std::string error;
  };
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
  script([](const Received& r) {
    if (r.target.ends_with("/late-head")) return Reply{"", 8000ms, false};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"as_of\":", 8000ms, false};
  });
  auto gw = gateway();
  const auto started = std::chrono::steady_clock::now();
  auto head = asio::co_spawn(io_, gw->read("/late-head", "custom_rfq_status", credential()), asio::use_future);
  auto body = asio::co_spawn(io_, gw->read("/late-body", "custom_rfq_status", credential()), asio::use_future);
  auto maker = asio::co_spawn(io_, gw->maker_settings(credential()), asio::use_future);
  io_.run();
  EXPECT_EQ(head.get().error(), "Custom read unavailable");
  EXPECT_EQ(body.get().error(), "Custom response unavailable");
  EXPECT_EQ(maker.get().error().kind, Kind::unavailable);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7000ms);
}

TEST_F(GatewayTest, RefusesACredentialWithAControlCharacterBeforeSending) {
  auto gw = gateway();
  keychain::DeviceKey line_feed{std::nullopt, std::nullopt, util::SecretBuffer("abc\ndef")};
  EXPECT_EQ(run(gw->request("r1", Credential(line_feed))).error(), "Invalid custom credential");
  EXPECT_EQ(run(gw->maker_settings(Credential(line_feed))).error().kind, Kind::invalidRequest);
  EXPECT_TRUE(received().empty());
  keychain::DeviceKey tab{std::nullopt, std::nullopt, util::SecretBuffer("abc\tdef")};
  script([](const Received&) { return reply(200, status_json("r1")); });
  EXPECT_TRUE(run(gw->request("r1", Credential(tab))).has_value());
  EXPECT_EQ(received().at(0).headers.at("authorization"), "Bearer abc\tdef");
}

TEST_F(GatewayTest, ReadsOneRfqStatusByItsEncodedId) {
  auto gw = gateway();
  script([](const Received&) { return reply(200, status_json("a/b")); });
  ASSERT_TRUE(run(gw->request("a/b", credential())).has_value());
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs/a%2Fb");
  EXPECT_EQ(run(gw->request("..", credential())).error(), "Invalid custom path id");
  EXPECT_EQ(run(gw->request(std::string(129, 'r'), credential())).error(),
            "Exchange sent an invalid custom message");
  EXPECT_EQ(received().size(), 1u);

  // The status of another RFQ is refused and leaves the latch as it was.
  ASSERT_TRUE(gw->latch().reserve(Accept{1, "r1", "q1", 1}).has_value());
  script([](const Received&) { return reply(200, status_json("r2", "open")); });
  EXPECT_EQ(run(gw->request("r1", credential())).error(), "Custom request status did not match");
  EXPECT_TRUE(gw->latch().entry("r1").has_value());
}

TEST_F(GatewayTest, StatusReadsOfOneGatewayNeverOverlap) {
  script([](const Received& r) {
    std::this_thread::sleep_for(50ms);
    return reply(200, status_json(r.target.substr(r.target.rfind('/') + 1)));
  });
  auto gw = gateway();
  auto first = asio::co_spawn(io_, gw->request("r1", credential()), asio::use_future);
  auto second = asio::co_spawn(io_, gw->request("r2", credential()), asio::use_future);
  io_.run();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // The second waited for the first and then reused its kept-alive connection.
  EXPECT_EQ(server_.connections(), 1u);
}

// ---- mutations ----------------------------------------------------------------------------------

TEST_F(GatewayTest, AnAcceptStaysLatchedUntilAStatusReadSettlesIt) {
  const std::string unmatched = "Unmatched exchange confirmation; check exchange status before retrying";
  auto gw = gateway();
  auto accepted = ack_json(1, "custom_rfq_accept");
  accepted["rfq_id"] = "rfq_1";
  accepted["quote_id"] = "q1";
  accepted["version"] = 2;  // another revision than the one sent
  script([&](const Received&) { return reply(200, accepted); });
  EXPECT_EQ(run(gw->mutate(Accept{1, "rfq_1", "q1", 1}, credential())).error(), unmatched);
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs/rfq_1/accept");
  EXPECT_EQ(received().back().body, R"({"quote_id":"q1","quote_version":1,"rfq_id":"rfq_1","update_id":1})");

  EXPECT_EQ(run(gw->mutate(Accept{2, "rfq_1", "q1", 1}, credential())).error(),
            "Accept pending; check this request\u2019s exchange status before trying again");
  EXPECT_EQ(received().size(), 1u);

  script([](const Received&) { return reply(200, status_json("rfq_1", "open")); });
  ASSERT_TRUE(run(gw->request("rfq_1", credential())).has_value());
  accepted["update_id"] = 3;
  accepted["version"] = 1;
  script([&](const Received&) { return reply(200, accepted); });
  auto ack = run(gw->mutate(Accept{3, "rfq_1", "q1", 1}, credential()));
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_EQ(ack->version, 1u);

  // An error acknowledgment that echoes the accept is returned; the RFQ stays latched.
  script([](const Received&) { return reply(200, ack_json(4, "custom_rfq_accept", "error")); });
  auto refused = run(gw->mutate(Accept{4, "rfq_2", "q1", 1}, credential()));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, "error");
  EXPECT_TRUE(gw->latch().entry("rfq_2").has_value());

  script([](const Received&) { return reply(200, ack_json(5, "custom_rfq_cancel")); });
  EXPECT_EQ(run(gw->mutate(Accept{5, "rfq_3", "q1", 1}, credential())).error(), unmatched);
}

TEST_F(GatewayTest, MutateSendsCancelsAndMakerCommandsButNotCreatesOrWithdrawAll) {
  auto gw = gateway();
  script([](const Received& r) {
    const auto body = nlohmann::json::parse(r.body);
    const std::string op = r.target.ends_with("/cancel") ? "custom_rfq_cancel" : "custom_quote_submit";
    return reply(200, ack_json(body["update_id"], op));
  });
  EXPECT_TRUE(run(gw->mutate(Cancel{7, "rfq_1"}, credential())).has_value());
  EXPECT_TRUE(run(gw->mutate(Submit{8, "rfq_1", "3.25", 1767224600000, std::nullopt}, credential())).has_value());
  EXPECT_FALSE(gw->latch().entry("rfq_1").has_value());
  EXPECT_EQ(run(gw->mutate(test::rfq(), credential())).error(), "Use the correlated HTTP create adapter");
  EXPECT_EQ(run(gw->mutate(custom::maker::WithdrawAll{9}, credential())).error(),
            "Use the dedicated withdraw-all acknowledgment");
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(received().at(1).headers.at("content-type"), "application/json");

  script([](const Received&) { return Reply{"", std::nullopt, true}; });
  EXPECT_EQ(run(gw->mutate(Cancel{10, "rfq_1"}, credential())).error(),
            "Custom request unavailable; check exchange status before retrying");
}

TEST_F(GatewayTest, MakerMutationsClassifyEveryAnswer) {
  const std::string big = "{\"x\":\"" + std::string(Gateway::kMaxBody, 'a') + "\"}";
  const auto exchange = [](std::uint16_t status, PreviewCode code, std::optional<std::string> rule) {
    return maker::MakerError{Kind::exchange, status, code, std::move(rule)};
  };
  struct Case {
    Reply answer;
    std::optional<maker::MakerError> error;  // none: the acknowledgment
  };
  const std::vector<Case> cases = {
      {reply(200, ack_json(11, "custom_quote_submit")), std::nullopt},
      {reply(200, ack_json(12, "custom_quote_submit")), maker::MakerError::of(Kind::invalidResponse)},
      {reply(200, ack_json(11, "custom_quote_update")), maker::MakerError::of(Kind::invalidResponse)},
      {json_reply(200, ""), maker::MakerError::of(Kind::invalidResponse)},
      {json_reply(200, big), maker::MakerError::of(Kind::invalidResponse)},
      {Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"upd", std::nullopt, true},
       maker::MakerError::of(Kind::unavailable)},
      {reply(503, test::error_body("internal", "lane_b_unavailable")), maker::MakerError::of(Kind::laneBUnavailable)},
      {reply(500, test::error_body("internal", "lane_b_unavailable")),
       exchange(500, PreviewCode::internal, "lane_b_unavailable")},
      {reply(503, test::error_body("internal")), exchange(503, PreviewCode::internal, std::nullopt)},
      {reply(409, test::error_body("conflict", "idempotency_conflict")),
       exchange(409, PreviewCode::conflict, "idempotency_conflict")},
      {reply(409, test::error_body("conflict", "quote_expired")), exchange(409, PreviewCode::conflict, std::nullopt)},
      {reply(409, test::error_body("conflict", "Quote_exists")), exchange(409, PreviewCode::conflict, std::nullopt)},
      {reply(409, test::error_body("conflict", "quote_exists ")), exchange(409, PreviewCode::conflict, std::nullopt)},
      {reply(422, test::error_body("validation", "not_routed")), exchange(422, PreviewCode::validation, "not_routed")},
      {json_reply(502, "<html>bad gateway</html>"), maker::MakerError::of(Kind::invalidResponse)},
      {reply(409, nlohmann::json{{"message", "no"}}), maker::MakerError::of(Kind::invalidResponse)},
      {reply(409, test::error_body("teapot")), maker::MakerError::of(Kind::invalidResponse)},
  };
  auto gw = gateway();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script([&c = cases[i]](const Received&) { return c.answer; });
    auto ack = run(gw->maker_mutate(Submit{11, "rfq_1", "3.25", 1767224600000, std::nullopt}, credential()));
    if (cases[i].error) {
      ASSERT_FALSE(ack.has_value()) << "case " << i;
      EXPECT_EQ(ack.error(), *cases[i].error) << "case " << i << " " << maker::to_json(ack.error()).dump();
    } else {
      ASSERT_TRUE(ack.has_value()) << "case " << i;
    }
  }
  EXPECT_EQ(received().size(), cases.size());
  EXPECT_EQ(run(gw->maker_mutate(Cancel{1, "rfq_1"}, credential())).error().kind, Kind::invalidRequest);
  EXPECT_EQ(run(gw->maker_mutate(Submit{1, "rfq_1", "1.", 5, std::nullopt}, credential())).error().kind,
            Kind::invalidRequest);
  EXPECT_EQ(received().size(), cases.size());
}

// Only a 409 or 422 refusal with one of the listed codes and rules proves that a maker mutation
// did not take effect; everything else, answered or not, leaves it uncertain.
TEST_F(GatewayTest, OnlyListedRefusalsProveAMakerMutationDidNotTakeEffect) {
  struct Case {
    Reply answer;
    bool proven;
  };
  const std::vector<Case> cases = {
      {reply(409, test::error_body("conflict", "quote_exists")), true},
      {reply(409, test::error_body("conflict", "quote_version")), true},
      {reply(422, test::error_body("validation", "not_routed")), true},
      {reply(422, test::error_body("validation", "window_expired")), true},
      {reply(409, test::error_body("conflict", "request_closed")), true},
      {reply(409, test::error_body("conflict", "quote_not_live")), true},
      {reply(422, test::error_body("validation", "request_not_found")), true},
      {reply(422, test::error_body("insufficient_funds", "insufficient_funds")), true},
      {reply(404, test::error_body("not_found", "request_not_found")), false},
      {reply(409, test::error_body("conflict", "idempotency_conflict")), false},
      {reply(409, test::error_body("conflict")), false},
      {reply(409, test::error_body("internal", "quote_exists")), false},
      {reply(400, test::error_body("validation", "not_routed")), false},
      {reply(503, test::error_body("internal", "lane_b_unavailable")), false},
      {json_reply(409, "not json"), false},
      {Reply{"", std::nullopt, true}, false},
  };
  auto gw = gateway();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script([&c = cases[i]](const Received&) { return c.answer; });
    auto ack = run(gw->maker_mutate(Withdraw{21, "rfq_1", "q1", 1}, credential()));
    ASSERT_FALSE(ack.has_value()) << "case " << i;
    EXPECT_EQ(maker::proves_not_applied(ack.error()), cases[i].proven)
        << "case " << i << " " << maker::to_json(ack.error()).dump();
  }
}

// ---- maker reads ----------------------------------------------------------------------------------

TEST_F(GatewayTest, ReadsMakerQuotePagesAndChecksTheirSnapshotWindow) {
  auto gw = gateway();
  struct Case {
    nlohmann::json page;
    bool accepted;
  };
  auto without_bands = test::entry("rfq_2", true);
  without_bands["quote"].erase("bands");
  const std::vector<Case> cases = {
      {test::quotes_page(1'000, 61'000), true},
      {test::quotes_page(1'000, 60'999), false},
      {test::quotes_page(1'000, 61'001), false},
      {test::quotes_page(1'000, 61'000, nlohmann::json::array()), true},
      {test::quotes_page(1'000, 61'000, nlohmann::json::array({test::entry("rfq_1", false), without_bands})), true},
  };
  for (const auto& c : cases) {
    script([&c](const Received&) { return reply(200, c.page); });
    auto page = run(gw->maker_quotes(credential(), std::nullopt));
    EXPECT_EQ(page.has_value(), c.accepted) << c.page.dump().substr(0, 80);
    if (!page) {
      EXPECT_EQ(page.error().kind, Kind::invalidResponse);
    }
  }
  EXPECT_EQ(received().back().target, "/v1/custom-quotes?limit=50");
  auto last = run(gw->maker_quotes(credential(), "a b/c"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(received().back().target, "/v1/custom-quotes?limit=50&cursor=a+b%2Fc");
  EXPECT_FALSE(last->next_cursor.has_value());
  EXPECT_FALSE(last->entries.at(0).quote.has_value());
  ASSERT_TRUE(last->entries.at(1).quote.has_value());
  EXPECT_FALSE(last->entries.at(1).quote->bands.has_value());
  EXPECT_EQ(last->entries.at(1).quote->maker_fee_usd.micros(), 32'500u);
  const std::size_t sent = received().size();
  EXPECT_EQ(run(gw->maker_quotes(credential(), std::string(2049, 'c'))).error().kind, Kind::invalidRequest);
  EXPECT_EQ(received().size(), sent);
}

TEST_F(GatewayTest, ReadsTheMakersViewOfTheRfqAskedFor) {
  auto gw = gateway();
  const auto view = [](nlohmann::json entry) { return nlohmann::json{{"as_of", 5}, {"entry", std::move(entry)}}; };
  auto other_quote = test::entry("a/b");
  other_quote["quote"]["rfq_id"] = "zz";
  struct Case {
    Reply answer;
    std::optional<maker::MakerError> error;
  };
  const std::vector<Case> cases = {
      {reply(200, view(test::entry("a/b"))), std::nullopt},
      {reply(200, view(test::entry("zz"))), maker::MakerError::of(Kind::invalidResponse)},
      {reply(200, view(other_quote)), maker::MakerError::of(Kind::invalidResponse)},
      {reply(404, test::error_body("not_found", "request_not_found")),
       maker::MakerError{Kind::exchange, 404, PreviewCode::not_found, "request_not_found"}},
  };
  for (const auto& c : cases) {
    script([&c](const Received&) { return c.answer; });
    auto read = run(gw->maker_rfq(credential(), "a/b"));
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), c.error);
    EXPECT_EQ(received().back().target, "/v1/custom-rfqs/a%2Fb/maker");
  }
  const std::size_t sent = received().size();
  EXPECT_EQ(run(gw->maker_rfq(credential(), "..")).error().kind, Kind::invalidRequest);
  EXPECT_EQ(run(gw->maker_rfq(credential(), std::string(129, 'r'))).error().kind, Kind::invalidRequest);
  EXPECT_EQ(received().size(), sent);
}

TEST_F(GatewayTest, ReadsSubscriptionPages) {
  auto gw = gateway();
  const auto page = [](std::int64_t expires, nlohmann::json subscriptions) {
    return nlohmann::json{{"as_of", 1'000},
                          {"snapshot_expires_at", expires},
                          {"next_cursor", "next-1"},
                          {"subscriptions", std::move(subscriptions)}};
  };
  script([&](const Received&) { return reply(200, page(61'000, {test::subscription(false)})); });
  auto read = run(gw->maker_subscriptions(credential(), std::nullopt));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->subscriptions.at(0).enabled);
  EXPECT_EQ(read->next_cursor, "next-1");
  EXPECT_EQ(read->subscriptions.at(0).filters.max_payout_usd.micros(), 1'000'000'000u);
  EXPECT_EQ(received().back().target, "/v1/custom-subscriptions?limit=50");
  run(gw->maker_subscriptions(credential(), "next-1"));
  EXPECT_EQ(received().back().target, "/v1/custom-subscriptions?limit=50&cursor=next-1");

  auto short_expiry = test::subscription(true);
  short_expiry["filters"]["min_expiry_ms"] = 899'999;
  for (const auto& bad : {page(61'001, nlohmann::json::array()), page(61'000, {short_expiry})}) {
    script([&](const Received&) { return reply(200, bad); });
    EXPECT_EQ(run(gw->maker_subscriptions(credential(), std::nullopt)).error().kind, Kind::invalidResponse);
  }
}

TEST_F(GatewayTest, ReadsTheRiskSnapshotAndItsServerTime) {
  auto gw = gateway();
  struct Case {
    nlohmann::json risk;
    bool accepted;
    std::chrono::milliseconds elapsed = 0ms;  // the exchange takes this long to answer
  };
  const std::vector<Case> cases = {
      {test::risk(1'000'000, 1'060'000), true},
      {test::risk(1'000'000, 1'059'999), false},
      {test::risk(1'000'000, 1'060'000, "10", "9.999999"), false},
      {test::risk(1'000'000, 1'060'000, "10", "10.0000000"), true},
      {test::risk(1'000'000, 1'060'000, "0", "0", "6", "5"), false},
      {test::risk(1'000'000, 1'060'000, "0.0000001"), false},
      {test::risk(1'000'000, 1'060'000), false, 60'000ms},
      {test::risk(1'000'000, 1'060'000), true, 59'999ms},
  };
  for (const auto& c : cases) {
    script([&](const Received&) {
      clock_.advance(c.elapsed);
      return reply(200, c.risk);
    });
    auto fresh = run(gw->custom_risk(credential()));
    EXPECT_EQ(fresh.has_value(), c.accepted) << c.risk.dump();
    if (!fresh) {
      EXPECT_EQ(fresh.error().kind, Kind::invalidResponse);
    }
    EXPECT_EQ(received().back().target, "/v1/custom-risk");
  }
  script([](const Received&) { return reply(200, test::risk(1'000'000, 1'060'000)); });
  auto fresh = run(gw->custom_risk(credential()));
  ASSERT_TRUE(fresh.has_value());
  clock_.advance(10s);
  EXPECT_EQ(fresh->server_now(0).value(), 1'010'000);
}

TEST_F(GatewayTest, ReadsAndChangesTheMakerSettings) {
  auto gw = gateway();
  script([](const Received&) { return json_reply(404, "<html>no such route</html>"); });
  EXPECT_EQ(run(gw->maker_settings(credential())).error().kind, Kind::unsupportedEndpoint);
  EXPECT_EQ(run(gw->update_maker_settings(credential(), {5, 40})).error().kind, Kind::unsupportedEndpoint);

  nlohmann::json ack{{"update_id", 5}, {"settings", {{"max_live_quotes", 25}, {"current_live_quotes", 3}}}};
  script([&](const Received&) { return reply(200, ack); });
  auto changed = run(gw->update_maker_settings(credential(), {5, 40}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->settings, (settings::MakerSettings{25, 3}));
  EXPECT_EQ(received().back().method, "PUT");
  EXPECT_EQ(received().back().body, R"({"update_id":5,"max_live_quotes":40})");
  EXPECT_EQ(util::json::decode_text<settings::MakerSettingsAck>(util::json::to_text(*changed)).value(), *changed);
  ack["update_id"] = 6;
  EXPECT_EQ(run(gw->update_maker_settings(credential(), {5, 40})).error().kind, Kind::invalidResponse);

  script([](const Received&) { return reply(503, test::error_body("internal", "lane_b_unavailable")); });
  EXPECT_EQ(run(gw->update_maker_settings(credential(), {7, 10})).error().kind, Kind::laneBUnavailable);
  script([](const Received&) { return reply(200, nlohmann::json{{"max_live_quotes", 10}, {"current_live_quotes", 0}}); });
  EXPECT_EQ(run(gw->maker_settings(credential()))->max_live_quotes, 10u);

  const std::size_t sent = received().size();
  for (const settings::MakerSettingsUpdate bad : {settings::MakerSettingsUpdate{1, 0}, {1, 101}, {0, 5}}) {
    EXPECT_EQ(run(gw->update_maker_settings(credential(), bad)).error().kind, Kind::invalidRequest);
  }
  EXPECT_EQ(received().size(), sent);
}

TEST_F(GatewayTest, WithdrawsEveryQuoteAndChecksTheEcho) {
  auto gw = gateway();
  nlohmann::json ack{{"update_id", 9}, {"withdrawn_count", 0}, {"as_of", 1767224500000}};
  script([&](const Received&) { return reply(200, ack); });
  auto done = run(gw->withdraw_all(credential(), 9));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->withdrawn_count, 0u);
  EXPECT_EQ(received().back().target, "/v1/custom-quotes/withdraw-all");
  EXPECT_EQ(received().back().body, R"({"update_id":9})");
  ack["update_id"] = 10;
  EXPECT_EQ(run(gw->withdraw_all(credential(), 9)).error().kind, Kind::invalidResponse);
  // 404 here is an exchange refusal, not a missing route.
  script([](const Received&) { return reply(404, test::error_body("not_found")); });
  EXPECT_EQ(run(gw->withdraw_all(credential(), 9)).error(),
            (maker::MakerError{Kind::exchange, 404, PreviewCode::not_found, std::nullopt}));
  script([](const Received&) { return json_reply(404, "<html></html>"); });
  EXPECT_EQ(run(gw->withdraw_all(credential(), 9)).error().kind, Kind::invalidResponse);
  EXPECT_EQ(run(gw->withdraw_all(credential(), 0)).error().kind, Kind::invalidRequest);
}

// ---- take side ----------------------------------------------------------------------------------

TEST_F(GatewayTest, PreviewsAreThrottledLocallyAndTheirErrorsClassified) {
  auto gw = gateway();
  script([](const Received&) { return json_reply(200, fixtures::text("http_post_custom_rfqs_preview_two_assets")); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(gw->preview(test::rfq(), credential())).has_value()) << i;
  EXPECT_EQ(run(gw->preview(test::rfq(), credential())).error(), PreviewError(Throttled{200}));
  EXPECT_EQ(received().size(), 5u);
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs/preview");

  // Each of the 19 codes comes back as an exchange error; the special pairs as their kinds.
  const std::vector<std::string> codes = {
      "rate_limited", "validation", "price_unavailable", "unauthorized", "forbidden", "not_found",
      "conflict", "internal", "key_revoked", "privy_token_expired", "session_expired", "invalid_redirect",
      "invalid_code", "code_expired", "code_replayed", "pkce_mismatch", "insufficient_funds",
      "intent_unclear", "intent_unavailable"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    clock_.advance(1s);
    script([&](const Received&) { return reply(400, test::error_body(codes[i])); });
    auto refused = run(gw->preview(test::rfq(), credential()));
    const std::optional<PreviewRule> rule =
        codes[i] == "validation" ? std::optional(PreviewRule::asset_set) : std::nullopt;
    EXPECT_EQ(refused.error(), PreviewError(PreviewExchange{400, static_cast<PreviewCode>(i), rule, std::nullopt}))
        << codes[i];
  }
  auto limited = test::error_body("rate_limited");
  limited["retry_after_ms"] = 250;
  auto invite = test::error_body("forbidden", "invite_required");
  struct Case {
    Reply answer;
    PreviewError error;
  };
  const std::vector<Case> cases = {
      {reply(503, test::error_body("internal", "lane_b_unavailable")), LaneBUnavailable{}},
      {reply(500, test::error_body("internal", "lane_b_unavailable")),
       PreviewExchange{500, PreviewCode::internal, PreviewRule::lane_b_unavailable, std::nullopt}},
      {reply(429, limited), PreviewExchange{429, PreviewCode::rate_limited, std::nullopt, 250}},
      {reply(403, invite), PreviewExchange{403, PreviewCode::forbidden, std::nullopt, std::nullopt}},
      {reply(400, test::error_body("teapot")), InvalidResponse{}},
      {json_reply(200, "{}"), InvalidResponse{}},
      {json_reply(500, "oops"), InvalidResponse{}},
  };
  for (const auto& c : cases) {
    clock_.advance(1s);
    script([&c](const Received&) { return c.answer; });
    EXPECT_EQ(run(gw->preview(test::rfq(), credential())).error(), c.error) << util::json::to_text(c.error);
  }
  const std::size_t sent = received().size();
  EXPECT_EQ(run(gw->preview(Cancel{1, "r"}, credential())).error(), PreviewError(InvalidRequest{}));
  auto bad = test::rfq();
  bad.quote_window_s = 5;
  EXPECT_EQ(run(gw->preview(bad, credential())).error(), PreviewError(InvalidRequest{}));
  EXPECT_EQ(received().size(), sent);
}

TEST_F(GatewayTest, IntentsCheckTheirTextAndFollowTheExchangesDelay) {
  auto gw = gateway();
  script([](const Received&) { return json_reply(200, fixtures::text("http_post_custom_rfqs_intent_two_candidates")); });
  std::string emoji;
  for (int i = 0; i < 280; ++i) emoji += "\U0001F600";
  ASSERT_TRUE(run(gw->intent(emoji, credential())).has_value());
  EXPECT_EQ(nlohmann::json::parse(received().back().body)["text"], emoji);
  for (const std::string& bad : {emoji + "a", std::string(), std::string(" \t\n\r \u3000")}) {
    EXPECT_EQ(run(gw->intent(bad, credential())).error(), intent::IntentError(InvalidRequest{}));
  }
  clock_.advance(6s);
  ASSERT_TRUE(run(gw->intent("  buy btc  ", credential())).has_value());
  EXPECT_EQ(received().back().body, R"({"text":"  buy btc  "})");
  EXPECT_EQ(received().size(), 2u);

  struct Case {
    Reply answer;
    intent::IntentError error;
  };
  auto zero = test::error_body("rate_limited");
  zero["retry_after_ms"] = 0;
  const std::vector<Case> cases = {
      {reply(429, test::error_body("rate_limited")), Throttled{6000}},
      {reply(429, zero), Throttled{1}},
      {reply(429, test::error_body("validation")),
       intent::Exchange{429, PreviewCode::validation, PreviewRule::asset_set}},
      {reply(422, test::error_body("validation", "asset_set")),
       intent::Exchange{422, PreviewCode::validation, PreviewRule::asset_set}},
      {reply(422, test::error_body("intent_unclear")), intent::Clarification{}},
      {reply(503, test::error_body("intent_unavailable")), intent::IntentUnavailable{}},
      {reply(503, test::error_body("internal", "lane_b_unavailable")), LaneBUnavailable{}},
  };
  for (const auto& c : cases) {
    clock_.advance(6s);
    script([&c](const Received&) { return c.answer; });
    EXPECT_EQ(run(gw->intent("buy btc", credential())).error(), c.error) << util::json::to_text(c.error);
  }
  // After a 429 without a delay, the next intent waits six seconds here, without a request.
  clock_.advance(6s);
  script([&](const Received&) { return reply(429, test::error_body("rate_limited")); });
  run(gw->intent("buy btc", credential()));
  const std::size_t sent = received().size();
  clock_.advance(5s);
  EXPECT_EQ(run(gw->intent("buy btc", credential())).error(), intent::IntentError(Throttled{1000}));
  EXPECT_EQ(received().size(), sent);
}

TEST_F(GatewayTest, CreatesAnRfqAndConfirmsItByItsIds) {
  auto gw = gateway();
  const auto created = [](std::string client) {
    auto status = status_json("rfq_1");
    status["client_rfq_id"] = std::move(client);
    return status;
  };
  using create::CreateError;
  // A status answer naming another client id: a mismatch, and nothing is read.
  script([&](const Received&) { return reply(201, created("someone-else")); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential())).error().kind, CreateError::Kind::StatusMismatch);
  EXPECT_EQ(received().size(), 1u);
  script([&](const Received&) { return reply(201, created("my-rfq-1")); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential()))->rfq_id, "rfq_1");

  script([](const Received&) { return reply(422, test::error_body("validation", "asset_set")); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential())).error().kind, CreateError::Kind::Unavailable);
  script([](const Received&) { return reply(200, ack_json(17, "custom_rfq", "error")); });
  auto refused = run(gw->create(test::rfq(), credential()));
  ASSERT_EQ(refused.error().kind, CreateError::Kind::Refused);
  EXPECT_EQ(refused.error().refusal->error->rule, "quote_version");
  script([](const Received&) { return reply(200, ack_json(18, "custom_rfq")); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential())).error().kind, CreateError::Kind::StatusMismatch);
  script([](const Received&) { return json_reply(200, "[1,"); });
  EXPECT_EQ(run(gw->create(test::rfq(), credential())).error().kind, CreateError::Kind::InvalidResponse);

  // Acknowledged: the request is read back by the acknowledged id.
  script([&](const Received& r) {
    if (r.method == "POST") {
      auto ack = ack_json(17, "custom_rfq");
      ack["rfq_id"] = "rfq_1";
      return reply(200, ack);
    }
    return reply(200, created("my-rfq-1"));
  });
  const std::size_t before = received().size();
  auto confirmed = run(gw->create(test::rfq(), credential()));
  ASSERT_TRUE(confirmed.has_value());
  ASSERT_EQ(received().size(), before + 2);
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs/rfq_1");

  auto bad = test::rfq();
  bad.quote_window_s = 601;
  EXPECT_EQ(run(gw->create(bad, credential())).error().kind, CreateError::Kind::InvalidRequest);
  EXPECT_EQ(received().size(), before + 2);
}

TEST_F(GatewayTest, ListsTheUsersRequestsPageByPage) {
  auto gw = gateway();
  script([](const Received&) { return json_reply(200, fixtures::text("ws_custom_rfqs_page_last")); });
  ASSERT_TRUE(run(gw->requests(std::nullopt, credential())).has_value());
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs?limit=50");
  ASSERT_TRUE(run(gw->requests("c 1&2", credential())).has_value());
  EXPECT_EQ(received().back().target, "/v1/custom-rfqs?limit=50&cursor=c+1%262");
  EXPECT_EQ(run(gw->requests(std::string(), credential())).error(), "Exchange sent an invalid custom message");
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(GatewayTest, SpeaksTlsAndNoFailureNamesTheDeviceKey) {
  loopback::TestCa ca;
  loopback::Server tls([](const Received&) { return reply(200, status_json("r1")); },
                       std::pair{ca.cert("good"), ca.key("good")});
  auto gw = gateway(tls.base(), ca.ca_pem());
  ASSERT_TRUE(run(gw->request("r1", credential())).has_value());
  EXPECT_EQ(tls.received().at(0).headers.at("authorization"), "Bearer " + std::string(kSecret));

  loopback::Server wrong([](const Received&) { return reply(200, status_json("r1")); },
                         std::pair{ca.cert("other"), ca.key("other")});
  loopback::Server expired([](const Received&) { return reply(200, status_json("r1")); },
                           std::pair{ca.cert("expired"), ca.key("expired")});
  std::vector<std::string> texts;
  for (const auto* server : {&wrong, &expired}) {
    auto failing = gateway(server->base(), ca.ca_pem());
    texts.push_back(run(failing->request("r1", credential())).error());
    texts.push_back(run(failing->mutate(Cancel{1, "r1"}, credential())).error());
    texts.push_back(maker::to_json(run(failing->custom_risk(credential())).error()).dump());
    texts.push_back(util::json::to_text(run(failing->preview(test::rfq(), credential())).error()));
  }
  EXPECT_TRUE(wrong.received().empty());
  EXPECT_TRUE(expired.received().empty());
  for (const auto& text : texts) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace
}  // namespace exchange::custom::gateway
