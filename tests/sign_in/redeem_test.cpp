/*
 * Tests the client that trades a sign-in code for a device key, with a loopback server that gives
 * scripted answers. A request runs to its end on the fixture's runtime, and the test looks at the
 * returned key or error kind and at what the server received. The client remembers a rate limit
 * between calls and measures it on the fixture's manual clock, so in the cooldown test the same
 * client must be used throughout and the order of calls and clock steps matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sign_in/contract/redeem_client.hpp"
#include "support/loopback_http.hpp"
#include "util/async/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using sign_in::contract::RedeemClient;
using sign_in::contract::RedeemError;
using Kind = RedeemError::Kind;

// last_used_at is left out on purpose: it is optional, and the key must still be read with that
// field empty.
const std::string kRedeemKey =
    R"({"account_id":"acct-1","api_key":"vlt_live_secret","key":{"id":"key-1","name":"My laptop",)"
    R"("kind":"desktop","display_prefix":"vlt_live_se","created_at":1700000000000}})";

sign_in::contract::RedeemRequest request() {
  return {util::SecretBuffer("the-code"), util::SecretBuffer(std::string(43, 'v')),
          "http://127.0.0.1:53412/callback", "My laptop"};
}

class Redeem : public ::testing::Test {
 protected:
  // The client measures its cooldown on the fixture's clock, so tests can move through a wait
  // without sleeping.
  std::shared_ptr<RedeemClient> client(const std::string& base) {
    auto made = RedeemClient::create(base, clock);
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  std::expected<sign_in::contract::RedeemedKey, RedeemError> redeem(RedeemClient& c) {
    // Sends a newly built request each time and blocks until the answer has been classified.
    return runtime.block_on(c.redeem(request()));
  }
  util::async::ManualClock clock;
  util::async::Runtime runtime{{.workers = 2}};
};

TEST_F(Redeem, PostsTheRequestAndReadsTheKey) {
  loopback::Server server([](const loopback::Received&) { return loopback::json_reply(201, kRedeemKey); });
  // The surplus slashes must be reduced before the path is added, or the request would go to
  // /v1///auth.
  auto c = client(server.base() + "/v1///");
  EXPECT_EQ(c->redeem_url(), server.base() + "/v1/auth/desktop/redeem");
  auto key = redeem(*c);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->account_id, "acct-1");
  EXPECT_EQ(key->api_key.view(), "vlt_live_secret");
  EXPECT_EQ(key->key.id, "key-1");
  EXPECT_EQ(key->key.last_used_at, std::nullopt);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/auth/desktop/redeem");
  EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
  // No key exists yet at this point, so the request must not carry an Authorization header; code
  // and verifier in the body are the proof.
  EXPECT_EQ(received[0].headers.count("authorization"), 0u);
  // The body is compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(received[0].body, R"({"code":"the-code","code_verifier":")" + std::string(43, 'v') +
                                  R"(","redirect_uri":"http://127.0.0.1:53412/callback","device_name":"My laptop"})");
}

TEST_F(Redeem, RefusesBasesThatAreNotPlainServiceUrls) {
  // In order: a query, a fragment, plain http to a remote host, a user with password, and text
  // that is not a URL. The two calls after the loop show that plain http is accepted for localhost
  // and the IPv6 loopback address.
  for (const char* base : {"https://api.veltrano.example/v1?x=1", "https://api.veltrano.example/v1#f",
                           "http://api.veltrano.example/v1", "https://u:p@api.veltrano.example/",
                           "not a url"}) {
    EXPECT_EQ(RedeemClient::create(base).error(), "Invalid auth URL") << base;
  }
  EXPECT_TRUE(RedeemClient::create("http://localhost:9/v1"));
  EXPECT_TRUE(RedeemClient::create("http://[::1]:9/v1"));
}

TEST_F(Redeem, ClassifiesEveryAnswer) {
  struct Case {
    unsigned status;
    std::string body;
    Kind kind;
  };
  // The rule is looked at before the code: validation with invite_required means InviteRequired,
  // while validation with an unknown rule means HandoffMismatch. A 429 without a usable wait is a
  // plain failure. A repeated field, text after the object or a body above 16384 bytes also gives
  // Failed, even though the code inside is a known one. A 201 must carry a complete key, so a
  // missing display_prefix or a negative created_at is refused.
  const Case cases[] = {
      {400, R"({"code":"validation","rule":"invite_required"})", Kind::InviteRequired},
      {403, R"({"code":"forbidden","rule":"invite_used","field":null})", Kind::InviteRequired},
      {403, R"({"code":"x","rule":"invite_invalid"})", Kind::InviteRequired},
      {503, R"({"code":"x","rule":"invite_unavailable"})", Kind::SignUpUnavailable},
      {400, R"({"code":"invalid_code"})", Kind::InvalidCode},
      {400, R"({"code":"code_expired","extra":1})", Kind::CodeExpired},
      {409, R"({"code":"code_replayed"})", Kind::CodeReplayed},
      {400, R"({"code":"pkce_mismatch"})", Kind::HandoffMismatch},
      {400, R"({"code":"validation","rule":"other"})", Kind::HandoffMismatch},
      {401, R"({"code":"session_expired"})", Kind::SessionExpired},
      {429, R"({"code":"rate_limited"})", Kind::Failed},
      {429, R"({"code":"rate_limited","retry_after_ms":null})", Kind::Failed},
      {500, R"({"code":"internal"})", Kind::Failed},
      {400, R"({"code":"something_new"})", Kind::Failed},
      {400, R"({"code":"invalid_code","code":"invalid_code"})", Kind::Failed},
      {400, R"({"code":"invalid_code"} x)", Kind::Failed},
      {400, "not json", Kind::Failed},
      {200, kRedeemKey, Kind::Failed},  // only a 201 carries a key
      {201, R"({"account_id":"a","api_key":"k"})", Kind::Failed},
      {201,
       R"({"account_id":"a","api_key":"k","key":{"id":"i","name":"n","kind":"k","created_at":1}})",
       Kind::Failed},
      {201, R"({"account_id":"a","api_key":"k","key":{"id":"i","name":"n","kind":"k","display_prefix":"p","created_at":-1}})",
       Kind::Failed},
      {400, R"({"code":"invalid_code","pad":")" + std::string(16384, 'x') + "\"}", Kind::Failed},
  };
  std::size_t index = 0;
  // The script captures index by reference, so one server answers with whichever case the loop has
  // reached.
  loopback::Server server([&](const loopback::Received&) {
    return loopback::json_reply(cases[index].status, cases[index].body);
  });
  for (; index < std::size(cases); ++index) {
    SCOPED_TRACE(cases[index].body.substr(0, 100));
    // A new client for each case, so that nothing remembered from one answer can affect the next.
    auto c = client(server.base());
    auto got = redeem(*c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, cases[index].kind);
  }
}

TEST_F(Redeem, NoAnswerFails) {
  // The port comes from a server that is already destroyed when the client connects, so the
  // request finds no listener.
  std::uint16_t port;
  {
    loopback::Server closed([](const loopback::Received&) { return loopback::json_reply(201, kRedeemKey); });
    port = closed.port();
  }
  auto c = client("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(redeem(*c).error().kind, Kind::Failed);
}

TEST_F(Redeem, ARateLimitedAnswerStartsACooldown) {
  loopback::Server server([](const loopback::Received&) {
    return loopback::json_reply(429, R"({"code":"rate_limited","retry_after_ms":1500})");
  });
  auto c = client(server.base());
  auto first = redeem(*c);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::RateLimited);
  // The sentence shows whole seconds plus one: 1500 ms gives 1 + 1 = 2, and the 900 ms left later
  // give 0 + 1 = 1.
  EXPECT_EQ(first.error().sentence(), "Sign-in rate limited. Wait 2 seconds, then restart sign-in.");
  clock.advance(600ms);  // 900 ms left: no request, "1 seconds"
  auto second = redeem(*c);
  EXPECT_EQ(second.error().sentence(), "Sign-in rate limited. Wait 1 seconds, then restart sign-in.");
  clock.advance(900ms);  // exactly at the instant: still cooling down
  EXPECT_EQ(redeem(*c).error().kind, Kind::RateLimited);
  // The second and third calls were answered from the stored cooldown; only the first one reached
  // the server.
  EXPECT_EQ(server.received().size(), 1u);
  // One millisecond past the end, 600 + 900 + 1 = 1501 ms after the answer, requests are sent
  // again.
  clock.advance(1ms);
  server.set_script([](const loopback::Received&) { return loopback::json_reply(201, kRedeemKey); });
  EXPECT_TRUE(redeem(*c));
  EXPECT_EQ(server.received().size(), 2u);

  // A wait that cannot be represented fails plainly and sets no cooldown.
  server.set_script([](const loopback::Received&) {
    // The value is the largest unsigned 64-bit number, too big for a signed millisecond count. The
    // successful call that follows, with no clock step between, shows that no cooldown was set.
    return loopback::json_reply(429, R"({"code":"rate_limited","retry_after_ms":18446744073709551615})");
  });
  EXPECT_EQ(redeem(*c).error().kind, Kind::Failed);
  server.set_script([](const loopback::Received&) { return loopback::json_reply(201, kRedeemKey); });
  EXPECT_TRUE(redeem(*c));
}

TEST(RedeemError, Sentences) {
  auto sentence = [](Kind kind, std::chrono::milliseconds wait = 0ms) {
    return RedeemError{kind, wait}.sentence();
  };
  EXPECT_EQ(sentence(Kind::InviteRequired), "Sign up on veltrano.example with your invite code first");
  // The number is the wait divided by 1000 without remainder, plus one: 0 and 999 give 1, 1000
  // gives 2. Following it therefore leads past the last instant, at which a request is still
  // refused.
  EXPECT_EQ(sentence(Kind::RateLimited, 0ms), "Sign-in rate limited. Wait 1 seconds, then restart sign-in.");
  EXPECT_EQ(sentence(Kind::RateLimited, 999ms), "Sign-in rate limited. Wait 1 seconds, then restart sign-in.");
  EXPECT_EQ(sentence(Kind::RateLimited, 1000ms), "Sign-in rate limited. Wait 2 seconds, then restart sign-in.");
  EXPECT_EQ(sentence(Kind::Failed),
            "Could not finish sign-in. Restart sign-in; if a key was created, revoke it in the web "
            "account menu.");
}

}  // namespace
