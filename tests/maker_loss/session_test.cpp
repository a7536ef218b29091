// The loss-limit session and its review-and-confirm flow over real sockets, against a stateful
// stand-in of the exchange's loss-limit endpoints: what a refresh shows, which reviews are refused,
// that a confirmation sends its body once and reads back, and the message for every outcome.

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maker_loss/action.hpp"
#include "maker_loss/fake_exchange.hpp"
#include "maker_loss/session.hpp"
#include "util/async/watch.hpp"
#include "util/json/json.hpp"

namespace maker_loss {
namespace {

namespace asio = boost::asio;
namespace fx = fixtures;
using nlohmann::json;

const std::string kNotReplayed = ". Current state read; review again. The operation was not replayed.";
const std::string kUnresolved =
    "Outcome unresolved. Refresh current state before any new review; the operation will not be replayed.";
const std::string kAcknowledged =
    "Exchange acknowledged the operation; current state read. Saving never resumes quoting.";

Action parse(const json& value) {
  auto action = util::json::decode<Action>(value);
  if (!action) throw std::runtime_error(action.error());
  return std::move(*action);
}

class LossSession : public ::testing::Test {
 protected:
  LossSession() {
    platform::http::ClientOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    session_ = *Session::create(exchange_.base() + "//", io_.get_executor(), std::move(options));
  }

  Identity identity(std::string key_id = "key-1") {
    return Identity{keychain::DeviceKey{key_id, std::string("acct-1"), util::SecretBuffer(std::string_view("dk_live_s"))},
                    generation_.subscribe(), *generation_.borrow()};
  }
  static asio::awaitable<util::Result<View>> act_with(std::shared_ptr<Session> s, Identity id, Action a) {
    co_return co_await act(*s, id, std::move(a));
  }
  util::Result<View> act_as(Identity id, const json& action) {
    auto future = asio::co_spawn(io_, act_with(session_, std::move(id), parse(action)), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }
  util::Result<View> run(const json& action) { return act_as(identity(), action); }
  util::Result<View> refresh() { return run({{"type", "refresh"}}); }
  util::Result<View> review_policy(json policy = fx::policy(), std::uint64_t version = 3) {
    return run({{"type", "review_policy"}, {"policy", policy}, {"expected_policy_version", version}});
  }
  util::Result<View> confirm(const std::string& token) { return run({{"type", "confirm"}, {"token", token}}); }

  asio::io_context io_;
  fx::FakeLossExchange exchange_;
  util::async::Watch<std::uint64_t> generation_{std::uint64_t{4}};
  std::shared_ptr<Session> session_;
};

TEST(LossSessionBase, AcceptedAndRefusedBases) {
  asio::io_context io;
  struct Case {
    const char* url;
    const char* base;  // empty: refused
  };
  const Case cases[] = {
      {"https://api.example/v1//", "https://api.example/v1"},
      {"http://127.0.0.1:4100/any/path", "http://127.0.0.1:4100/any/path"},
      {"http://[::1]/v1", "http://[::1]/v1"},
      {"http://10.0.0.1/v1", ""},
      {"https://api.example/v1?q", ""},
      {"https://api.example/v1#f", ""},
      {"https://u:p@api.example/v1", ""},
  };
  for (const Case& c : cases) {
    auto made = Session::create(c.url, io.get_executor());
    if (std::string(c.base).empty()) {
      ASSERT_FALSE(made) << c.url;
      EXPECT_EQ(made.error(), "Invalid loss limits URL");
    } else {
      ASSERT_TRUE(made) << c.url;
      EXPECT_EQ((*made)->base(), c.base);
    }
  }
}

TEST_F(LossSession, RefreshCases) {
  auto read = refresh();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->current);
  EXPECT_FALSE(read->message);
  EXPECT_EQ(read->settings->at("state_version"), 7);
  EXPECT_EQ(json::parse(read->to_text()).size(), 5u);
  EXPECT_EQ(read->to_text().rfind(R"({"current":true,"capability":{)", 0), 0u);

  exchange_.queue("/maker-loss-settings", loopback::text_reply(503, "x"));
  auto unavailable = refresh();
  EXPECT_FALSE(unavailable->current);
  EXPECT_EQ(unavailable->message, "Not available yet");
  EXPECT_TRUE(unavailable->settings) << "the earlier settings stay, not current";

  json off = fx::capability();
  off["available"] = false;
  off["write_allowed"] = off["resume_allowed"] = off["reset_allowed"] = false;
  exchange_.set_capability(off);
  auto switched_off = refresh();
  EXPECT_TRUE(switched_off->current);
  EXPECT_EQ(switched_off->message, "Not available yet");

  off["read_allowed"] = false;
  exchange_.set_capability(off);
  const std::size_t reads = exchange_.count("GET", "/maker-loss-settings");
  auto unreadable = refresh();
  EXPECT_TRUE(unreadable->capability);
  EXPECT_FALSE(unreadable->current);
  EXPECT_EQ(unreadable->message, "Not available yet");
  EXPECT_EQ(exchange_.count("GET", "/maker-loss-settings"), reads);

  exchange_.set_capability(std::nullopt);
  auto absent = refresh();
  EXPECT_FALSE(absent->capability);
  EXPECT_FALSE(absent->current);
  EXPECT_EQ(absent->message, "Not available yet");

  exchange_.set_capability(fx::capability());
  exchange_.queue("/catalog", loopback::text_reply(500, "x"));
  auto failed = refresh();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Could not read current loss limits. Refresh before reviewing.");
  EXPECT_FALSE(failed->current);
}

TEST_F(LossSession, ByteExactBodyCap) {
  const std::string text = exchange_.settings().dump();
  exchange_.queue("/maker-loss-settings", loopback::json_reply(200, loopback::padded_json(text, Session::kMaxBody)));
  EXPECT_TRUE(refresh()->current);
  exchange_.queue("/maker-loss-settings", loopback::json_reply(200, loopback::padded_json(text, Session::kMaxBody + 1)));
  EXPECT_EQ(refresh()->message, "Could not read current loss limits. Refresh before reviewing.");
  exchange_.queue("/maker-loss-settings", loopback::cut_reply(200, text.substr(0, 100), text.size()));
  EXPECT_EQ(refresh()->message, "Could not read current loss limits. Refresh before reviewing.");
}

TEST_F(LossSession, ConfirmingTwiceSendsOnce) {
  ASSERT_TRUE(refresh());
  auto reviewed = review_policy();
  ASSERT_TRUE(reviewed) << reviewed.error();
  ASSERT_TRUE(reviewed->review);
  const std::string token = reviewed->review->token;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reviewed->review->operation, "settings");
  EXPECT_EQ(reviewed->review->request.size(), 3u);

  auto confirmed = confirm(token);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->message, kAcknowledged);
  EXPECT_TRUE(confirmed->current);
  EXPECT_EQ(confirmed->settings->at("policy_version"), 4);
  EXPECT_EQ(exchange_.writes(), 1u);
  const auto sent = exchange_.received();
  EXPECT_EQ(json::parse(sent[2].body), reviewed->review->request);  // catalog, settings, then the PUT
  EXPECT_EQ(sent[2].method, "PUT");

  EXPECT_EQ(confirm(token).error(), "Review expired; refresh and review again");
  EXPECT_EQ(exchange_.writes(), 1u);
}

TEST_F(LossSession, ReviewsReplaceAndFailuresClear) {
  ASSERT_TRUE(refresh());
  const std::string first = review_policy()->review->token;
  const std::string second = review_policy(nullptr)->review->token;
  EXPECT_NE(first, second);
  EXPECT_EQ(review_policy(fx::policy(), 2).error(), "Policy changed; refresh and review again");
  EXPECT_EQ(confirm(second).error(), "Review expired; refresh and review again");
  EXPECT_EQ(exchange_.writes(), 0u);
  auto cancelled = run({{"type", "cancel"}});
  EXPECT_FALSE(cancelled->review);
}

TEST_F(LossSession, ReviewRefusals) {
  auto without_read = review_policy();
  EXPECT_EQ(without_read.error(), "Fresh loss limits required; refresh before reviewing");
  ASSERT_TRUE(refresh());
  struct Case {
    const char* name;
    json action;
    std::string refusal;
  };
  const Case cases[] = {
      {"resume of nothing", {{"type", "review_resume"}, {"incident_ids", json::array()}}, "Invalid exchange loss limits data"},
      {"resume of a latch that cannot", {{"type", "review_resume"}, {"incident_ids", {"inc-2"}}},
       "Incident cannot be resumed; refresh and review again"},
      {"reset of nothing", {{"type", "review_reset"}, {"resets", json::array()}}, "Invalid exchange loss limits data"},
      {"reset not a list", {{"type", "review_reset"}, {"resets", json::object()}}, "Drawdown epoch changed; refresh and review again"},
      {"reset of an old epoch", {{"type", "review_reset"}, {"resets", {{{"scope", {{"kind", "asset"}, {"asset", "BTCUSDT"}}}, {"expected_epoch", 1}}}}},
       "Drawdown epoch changed; refresh and review again"},
  };
  for (const Case& c : cases) {
    auto refused = run(c.action);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.refusal) << c.name;
  }
  auto resume = run({{"type", "review_resume"}, {"incident_ids", {"inc-1"}}});
  ASSERT_TRUE(resume) << resume.error();
  EXPECT_EQ(resume->review->request["expected_state_version"], 7);
  auto reset = run({{"type", "review_reset"}, {"resets", {{{"scope", {{"kind", "asset"}, {"asset", "BTCUSDT"}}}, {"expected_epoch", 2}}}}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->review->request["resume_incident_ids"], json::array());

  json no_write = fx::capability();
  no_write["write_allowed"] = false;
  exchange_.set_capability(no_write);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(review_policy(fx::policy(), 2).error(), "Policy changed; refresh and review again");
  EXPECT_EQ(review_policy(nullptr).error(), "Device write not allowed");
  EXPECT_EQ(exchange_.writes(), 0u);
}

TEST_F(LossSession, SignOutAndSignInBetweenReviewAndConfirm) {
  ASSERT_TRUE(refresh());
  const std::string token = review_policy()->review->token;
  Identity before_sign_out = identity();
  generation_.send(5);  // signed out and in again
  auto stale = act_as(std::move(before_sign_out), {{"type", "confirm"}, {"token", token}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Account changed; refresh loss limits");
  auto after = act_as(identity(), {{"type", "confirm"}, {"token", token}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Review expired; refresh and review again");
  EXPECT_EQ(exchange_.writes(), 0u);
}

TEST_F(LossSession, WriteOutcomes) {
  struct Case {
    const char* name;
    std::function<void(fx::FakeLossExchange&)> script;
    std::string message;
    std::size_t writes;
  };
  const Case cases[] = {
      {"409, read good", [](auto& e) { e.queue("/maker-loss-settings", loopback::json_reply(409, R"({"code":"conflict","detail":"x"})")); },
       "CAS conflict; read current limits and review again" + kNotReplayed, 1},
      {"409, read failed", [](auto& e) {
         e.queue("/maker-loss-settings", loopback::json_reply(409, R"({"code":"conflict","detail":"x"})"));
         e.queue("/catalog", loopback::text_reply(500, "x"));
       }, kUnresolved, 1},
      {"503 whatever the read", [](auto& e) {
         e.queue("/maker-loss-settings", loopback::text_reply(503, "x"));
         e.queue("/catalog", loopback::text_reply(500, "x"));
       }, "Not available yet", 1},
      {"applied then dropped", [](auto& e) { e.after_apply(loopback::Reply{"", std::nullopt, true}); },
       "Outcome unknown; read current loss limits" + kNotReplayed, 1},
      {"uncorrelated", [](auto& e) {
         json ack = {{"update_id", 1}, {"settings", e.settings()}};
         e.queue("/maker-loss-settings", loopback::json_reply(200, ack.dump()));
       }, "Uncorrelated loss limits acknowledgment" + kNotReplayed, 1},
  };
  for (const Case& c : cases) {
    fx::FakeLossExchange exchange;
    platform::http::ClientOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    session_ = *Session::create(exchange.base(), io_.get_executor(), std::move(options));
    ASSERT_TRUE(refresh()) << c.name;
    const std::string token = review_policy()->review->token;
    c.script(exchange);
    auto confirmed = confirm(token);
    ASSERT_TRUE(confirmed) << c.name << ": " << confirmed.error();
    EXPECT_EQ(confirmed->message, c.message) << c.name;
    EXPECT_EQ(exchange.writes(), c.writes) << c.name;
    EXPECT_EQ(confirm(token).error(), "Review expired; refresh and review again") << c.name;
    EXPECT_EQ(exchange.writes(), c.writes) << c.name;
  }
}

// A write the exchange applied and then answered with 500: the message says so, the view is current
// with the applied policy, and a second confirmation sends nothing.
TEST_F(LossSession, AWriteAppliedThenAnswered500) {
  ASSERT_TRUE(refresh());
  json applied = fx::policy();
  applied["controls"] = json::array({applied["controls"][0]});
  auto reviewed = review_policy(applied);
  ASSERT_TRUE(reviewed) << reviewed.error();
  exchange_.after_apply(loopback::json_reply(500, R"({"code":"internal","detail":"x"})"));
  auto confirmed = confirm(reviewed->review->token);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->message, "Exchange refused loss limits request; read and review again" + kNotReplayed);
  EXPECT_TRUE(confirmed->current);
  EXPECT_EQ(confirmed->settings->at("policy"), applied);
  EXPECT_EQ(confirm(reviewed->review->token).error(), "Review expired; refresh and review again");
  EXPECT_EQ(exchange_.writes(), 1u);
}

TEST_F(LossSession, AnInvalidationDuringTheReadStoresNothing) {
  ASSERT_TRUE(refresh());
  const json before = exchange_.settings();
  exchange_.on_request([this](const loopback::Received& r) {
    if (r.target == "/v1/maker-loss-settings") generation_.send(5);
  });
  auto moved = refresh();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->message, "Could not read current loss limits. Refresh before reviewing.");
  EXPECT_FALSE(moved->current);
}

TEST(LossAction, TheReaderIsStrictAndTakesTheArrayForm) {
  struct Case {
    json value;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {{{"type", "refresh"}, {"anything", 1}}, ""},
      {json::array({"confirm", "abc"}), ""},
      {json::array({"review_policy", nullptr, 3}), ""},
      {{{"type", "confirm"}, {"token", "t"}, {"extra", 1}}, "unknown field `extra`, expected `token`"},
      {{{"type", "review_policy"}, {"policy", nullptr}}, "missing field `expected_policy_version`"},
      {{{"type", "launch"}}, "unknown variant `launch`, expected one of `refresh`, `review_policy`, `review_resume`, `review_reset`, `confirm`, `cancel`"},
  };
  for (const Case& c : cases) {
    auto read = util::json::decode_detailed<Action>(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.value.dump();
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      EXPECT_EQ(read.error().message, c.error) << c.value.dump();
    }
  }
}

}  // namespace
}  // namespace maker_loss
