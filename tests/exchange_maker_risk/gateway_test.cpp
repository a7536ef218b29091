// The maker risk settings gateway against a scripted loopback server: the bases it accepts, the
// bytes of its requests, and every class of failure (statuses, bodies that are not JSON or not an
// error, byte-exact caps, a cut body, acknowledgments that do not answer the update). Nothing is
// sent for an unfit secret or update.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_maker_risk/fixtures.hpp"
#include "exchange_maker_risk/gateway/http.hpp"
#include "exchange_maker_risk/support_admission.hpp"
#include "support/loopback_http.hpp"
#include "util/json/json.hpp"

namespace exchange_maker_risk::gateway {
namespace {

namespace asio = boost::asio;
namespace fx = fixtures;
using fx::error_body;
using loopback::json_reply;
using loopback::Received;
using loopback::Reply;
using nlohmann::json;

// Finds no variable under any name, so the settings of the machine running the tests cannot reach
// the client.
config::EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// Expects version 6, so the fitting acknowledgment carries version 7. The policy is the default
// fixture, which must decode, as the result is dereferenced unchecked.
Update sample_update(std::uint64_t id = 11, std::uint64_t expected = 6) {
  return Update{id, expected, *util::json::decode<Policy>(fx::policy())};
}

// `fx::settings` fills in the same default policy that `sample_update` carries, so with version 7
// this body answers the sample update in full.
json ack_body(const Update& update, std::uint64_t version) {
  return {{"update_id", update.update_id}, {"settings", fx::settings(version)}};
}

// Joins a client, a scripted server and an admission source. A test sets the script first, then
// passes a `read` or `write` coroutine to `run`, which drives it on the test's own thread until it
// is done; afterwards the server's record shows what was sent.
class ExchangeRiskGateway : public ::testing::Test {
 protected:
  // Until a test sets a script, each request gets a 200 with an empty object, which is neither
  // settings nor an acknowledgment.
  ExchangeRiskGateway() : server_([](const Received&) { return json_reply(200, "{}"); }) {}

  std::shared_ptr<Http> http() {
    platform::http::ClientOptions options;
    options.env = no_environment();
    // The extra slashes must be dropped from the base, or the request target checked below would
    // not be `/v1/maker-risk-settings`.
    auto made = Http::create(server_.base() + "/v1//", std::move(options));
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // `run` leaves the context stopped once it is out of work; without the restart a second call
    // in the same test would return at once and `get` would wait forever.
    io_.restart();
    io_.run();
    return future.get();
  }

  // The client and the admission are taken by value, so they live in the coroutine frame until the
  // call ends, even when the caller passes temporaries.
  static asio::awaitable<std::expected<Settings, Error>> read(std::shared_ptr<Http> http,
                                                              Admission admission) {
    co_return co_await http->get(admission);
  }
  static asio::awaitable<std::expected<Ack, Error>> write(std::shared_ptr<Http> http,
                                                          Admission admission, Update update) {
    co_return co_await http->put(admission, update);
  }

  asio::io_context io_;
  loopback::Server server_;
  fx::Generation generation_;
};

TEST(ExchangeRiskGatewayBase, AcceptedAndRefusedBases) {
  asio::io_context io;
  struct Case {
    const char* url;
    bool accepted;
    const char* base;
  };
  const Case cases[] = {
      {"https://api.example/v1//", true, "https://api.example/v1"},
      {"http://127.0.0.1:8080/v1", true, "http://127.0.0.1:8080/v1"},
      {"http://localhost/v1", true, "http://localhost/v1"},
      {"http://[::1]:9/", true, "http://[::1]:9"},
      {"http://LOCALHOST:9/v1", true, "http://LOCALHOST:9/v1"},
      {"http://192.168.1.2/v1", false, ""},
      {"http://example.com/v1", false, ""},
      {"https://user@api.example/v1", false, ""},
      {"https://api.example/v1?x=1", false, ""},
      {"https://api.example/v1#f", false, ""},
      {"ftp://api.example/v1", false, ""},
      {"not a url", false, ""},
  };
  for (const Case& c : cases) {
    auto made = Http::create(c.url);
    ASSERT_EQ(made.has_value(), c.accepted) << c.url;
    if (made) {
      EXPECT_EQ((*made)->base(), c.base) << c.url;
    } else {
      // Each refusal has the same text, which does not repeat the URL.
      EXPECT_EQ(made.error(), "Invalid exchange risk URL") << c.url;
    }
  }
}

TEST_F(ExchangeRiskGateway, RequestsCarryTheBearerAndTheCompactUpdate) {
  const Update update = sample_update();
  // One script serves both calls and tells them apart by method; version 7 is one above the
  // version the update expects.
  server_.set_script([&](const Received& r) {
    if (r.method == "GET") return json_reply(200, fx::settings(7).dump());
    return json_reply(200, ack_body(update, 7).dump());
  });
  auto read_back = run(read(http(), fx::admission(generation_)));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->policy_version, 7u);
  auto acked = run(write(http(), fx::admission(generation_), update));
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->update_id, 11u);
  const auto received = server_.received();
  // Exactly two requests: neither call may retry or send a request of its own beforehand.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/v1/maker-risk-settings");
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer " + std::string(fx::kSecret));
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(received[1].method, "PUT");
  EXPECT_EQ(received[1].headers.at("content-type"), "application/json");
  // Compares raw text, not parsed JSON, so a change in key order or spacing fails here too.
  EXPECT_EQ(received[1].body, util::json::to_text(update));
}

// Checks how a reply to a read maps to an error. The status alone does not decide: a 409 is a
// Conflict only with a proper error body, and a 422 "validation" without its field is Unknown. A
// 503 is NotAvailable even when its body is not JSON.
TEST_F(ExchangeRiskGateway, FailureClasses) {
  const std::string settings_text = fx::settings(7).dump();
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Error> expected;  // none: the read succeeds
  };
  // The two size cases pad the same valid settings, so only the length differs: `kMaxBody` bytes
  // are read and one more is Unknown. The cut body holds the first 20 characters of the settings
  // but is given their full length.
  const Case cases[] = {
      {"503 not JSON", loopback::text_reply(503, "down"), Error::NotAvailable},
      {"404 with an error", json_reply(404, error_body("not_found").dump()), Error::NotAvailable},
      {"409 plain text", loopback::text_reply(409, "conflict"), Error::Unknown},
      {"409 error body", json_reply(409, error_body("conflict").dump()), Error::Conflict},
      {"422 error body", json_reply(422, error_body("validation").dump()), Error::Refused},
      {"422 validation without field", json_reply(422, json({{"code", "validation"}, {"detail", "x"}}).dump()), Error::Unknown},
      {"429 rate limited", json_reply(429, json({{"code", "rate_limited"}, {"detail", "x"}, {"retry_after_ms", 5}}).dump()), Error::Refused},
      {"401 key revoked", json_reply(401, error_body("key_revoked").dump()), Error::Refused},
      {"500 error body", json_reply(500, error_body("internal").dump()), Error::Unknown},
      {"204 empty", loopback::text_reply(204, "", ""), Error::Unknown},
      {"302", Reply{"HTTP/1.1 302 Found\r\nLocation: /v1/maker-risk-settings\r\nContent-Length: 0\r\n\r\n", std::nullopt, false}, Error::Unknown},
      {"200 not settings", json_reply(200, "{}"), Error::Unknown},
      {"200 not JSON", loopback::text_reply(200, "<html>"), Error::Unknown},
      {"exactly 1 MiB", json_reply(200, loopback::padded_json(settings_text, Http::kMaxBody)), std::nullopt},
      {"one byte more", json_reply(200, loopback::padded_json(settings_text, Http::kMaxBody + 1)), Error::Unknown},
      {"a cut body", loopback::cut_reply(200, settings_text.substr(0, 20), settings_text.size()), Error::Unknown},
  };
  for (const Case& c : cases) {
    // The script holds `c` by reference, which is enough because `run` finishes the read within
    // this iteration.
    server_.set_script([&](const Received&) { return c.reply; });
    const auto outcome = run(read(http(), fx::admission(generation_)));
    if (!c.expected) {
      EXPECT_TRUE(outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.expected) << c.name;
    }
  }
}

// A 200 is not enough for a write to succeed: the acknowledgment must match the update's id and
// policy and show a newer version. Each faulty case changes one thing in a body that would
// otherwise be accepted.
TEST_F(ExchangeRiskGateway, AcknowledgmentsThatDoNotAnswerTheUpdateAreUnknown) {
  const Update update = sample_update();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool answers;
  };
  // The update has id 11 and expects version 6. Version 6 again shows no step forward; 11.0 equals
  // 11 as a number but is not an integer in the JSON; an `above` of 6 differs from the 5 that was
  // sent; and a utilization at 6 contradicts settings at 7.
  const Case cases[] = {
      {"answers", [](json&) {}, true},
      {"same version", [](json& a) { a["settings"] = fx::settings(6); }, false},
      {"other update id", [](json& a) { a["update_id"] = 12; }, false},
      {"update id as 11.0", [](json& a) { a["update_id"] = 11.0; }, false},
      {"another bucket", [](json& a) { a["settings"]["policy"]["assets"]["BTCUSDT"]["60"]["above"] = 6; }, false},
      {"versions differ", [](json& a) { a["settings"]["utilization"]["policy_version"] = 6; }, false},
      {"not an ack", [](json& a) { a.erase("update_id"); }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since `change` edits it in place.
    json body = ack_body(update, 7);
    c.change(body);
    server_.set_script([&](const Received&) { return json_reply(200, body.dump()); });
    const auto outcome = run(write(http(), fx::admission(generation_), update));
    EXPECT_EQ(outcome.has_value(), c.answers) << c.name;
    if (!outcome) {
      // Unknown, not Refused: the PUT did reach the server, so the client cannot tell that it was
      // not applied.
      EXPECT_EQ(outcome.error(), Error::Unknown) << c.name;
    }
  }
}

TEST_F(ExchangeRiskGateway, AnUnfitSecretOrUpdateSendsNothing) {
  // A line break in the secret would end the Authorization header early, so the call is refused
  // before a request is made.
  const auto bad_secret = run(read(http(), fx::admission(generation_, "dk_live\nsecret")));
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error(), Error::Refused);
  // Only the id, 0 instead of 11, differs from the update accepted in the tests above.
  const auto bad_update = run(write(http(), fx::admission(generation_), sample_update(0)));
  ASSERT_FALSE(bad_update);
  EXPECT_EQ(bad_update.error(), Error::Refused);
  // Shows that both refusals were made locally; a Refused built from a server's reply would have
  // left a request here.
  EXPECT_TRUE(server_.received().empty());
}

// The server holds its reply for 6,000 ms, and the read must end before 5,900 ms. It is therefore
// the client's own time limit that ends the call, not the server letting go. A client limit raised
// to about six seconds would need a longer hold here as well.
TEST_F(ExchangeRiskGateway, AnAnswerThatNeverComesIsUnknownWithinTheLimit) {
  server_.set_script([](const Received&) {
    return Reply{"", std::chrono::milliseconds(6'000), false};
  });
  // Taken before the client is created, so that time counts towards the bound too.
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run(read(http(), fx::admission(generation_)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Error::Unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5'900));
}

}  // namespace
}  // namespace exchange_maker_risk::gateway
