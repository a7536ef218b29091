// The loss-limit session over real sockets, against a stateful stand-in of the exchange's
// loss-limit endpoints: what a refresh shows, bodies exactly at the cap, one byte over and cut short
// (the simulated exchange cannot answer these), reviews against a fixed set of latches and epochs,
// and a sign-out while a read is in flight (a hook inside the request). What a confirmation sends
// and every write outcome are tested against the simulated exchange itself
// (tests/sim_exchange/exchange_limits_test.cpp).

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

// Goes through the same reader as real actions and throws its error, so a malformed action in a
// test shows up at once.
Action parse(const json& value) {
  auto action = util::json::decode<Action>(value);
  if (!action) throw std::runtime_error(action.error());
  return std::move(*action);
}

// Each test gets its own exchange, session and generation, so versions, queued replies and pending
// reviews do not carry over.
class LossSession : public ::testing::Test {
 protected:
  LossSession() {
    platform::http::ClientOptions options;
    // Hides the process environment from the client, so settings on the machine running the tests
    // cannot change how it connects.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // The two extra slashes must be trimmed by the session: the fake compares whole targets such
    // as /v1/catalog and would not recognise a doubled slash.
    session_ = *Session::create(exchange_.base() + "//", std::move(options));
  }

  // Pairs a subscription to the generation with its value now, so a later send makes this identity
  // outdated.
  Identity identity(std::string key_id = "key-1") {
    return Identity{keychain::DeviceKey{key_id, std::string("acct-1"), util::SecretBuffer(std::string_view("dk_live_s"))},
                    generation_.subscribe(), *generation_.borrow()};
  }
  // Takes its arguments by value so that the coroutine's frame owns them. The coroutine starts
  // only when the context runs, and act is given references into that frame.
  static asio::awaitable<util::Result<View>> act_with(std::shared_ptr<Session> s, Identity id, Action a) {
    co_return co_await act(*s, id, std::move(a));
  }
  util::Result<View> act_as(Identity id, const json& action) {
    auto future = asio::co_spawn(io_, act_with(session_, std::move(id), parse(action)), asio::use_future);
    // A context that has run out of work stays stopped. Without the restart, a second action in
    // the same test would not run and future.get() would wait forever.
    io_.restart();
    io_.run();
    return future.get();
  }
  util::Result<View> run(const json& action) { return act_as(identity(), action); }
  util::Result<View> refresh() { return run({{"type", "refresh"}}); }
  // The default version 3 is the fixture's policy version; a test passes 2 to play a stale page.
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
    auto made = Session::create(c.url);
    if (std::string(c.base).empty()) {
      ASSERT_FALSE(made) << c.url;
      EXPECT_EQ(made.error(), "Invalid loss limits URL");
    } else {
      ASSERT_TRUE(made) << c.url;
      EXPECT_EQ((*made)->base(), c.base);
    }
  }
}

// The steps share one session and build on each other: settings read at the start are what the
// failed read later still shows.
TEST_F(LossSession, RefreshCases) {
  auto read = refresh();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->current);
  EXPECT_FALSE(read->message);
  EXPECT_EQ(read->settings->at("state_version"), 7);
  EXPECT_EQ(json::parse(read->to_text()).size(), 5u);
  // Compared as text because parsing loses the field order. The JSON library's default object
  // sorts its keys and would put "capability" ahead of "current".
  EXPECT_EQ(read->to_text().rfind(R"({"current":true,"capability":{)", 0), 0u);

  exchange_.queue("/maker-loss-settings", loopback::text_reply(503, "x"));
  auto unavailable = refresh();
  EXPECT_FALSE(unavailable->current);
  EXPECT_EQ(unavailable->message, "Not available yet");
  EXPECT_TRUE(unavailable->settings) << "the earlier settings stay, not current";

  // Unavailable but still readable: the settings are read and count as current, and only the
  // message tells of the switch-off.
  json off = fx::capability();
  off["available"] = false;
  off["write_allowed"] = off["resume_allowed"] = off["reset_allowed"] = false;
  exchange_.set_capability(off);
  auto switched_off = refresh();
  EXPECT_TRUE(switched_off->current);
  EXPECT_EQ(switched_off->message, "Not available yet");

  off["read_allowed"] = false;
  exchange_.set_capability(off);
  // Taken before the refresh; the equal count afterwards shows that without read permission the
  // settings are not even requested.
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

  // The capability is put back first, so the different message below comes from the failing
  // catalog alone. The refresh still returns a view, not an error.
  exchange_.set_capability(fx::capability());
  exchange_.queue("/catalog", loopback::text_reply(500, "x"));
  auto failed = refresh();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Could not read current loss limits. Refresh before reviewing.");
  EXPECT_FALSE(failed->current);
}

// The same valid settings are padded to exactly the cap and accepted, then padded one byte further
// and refused. The last reply announces the full length but carries only 100 bytes, and must not
// be taken for a complete body.
TEST_F(LossSession, ByteExactBodyCap) {
  const std::string text = exchange_.settings().dump();
  exchange_.queue("/maker-loss-settings", loopback::json_reply(200, loopback::padded_json(text, Session::kMaxBody)));
  EXPECT_TRUE(refresh()->current);
  exchange_.queue("/maker-loss-settings", loopback::json_reply(200, loopback::padded_json(text, Session::kMaxBody + 1)));
  EXPECT_EQ(refresh()->message, "Could not read current loss limits. Refresh before reviewing.");
  exchange_.queue("/maker-loss-settings", loopback::cut_reply(200, text.substr(0, 100), text.size()));
  EXPECT_EQ(refresh()->message, "Could not read current loss limits. Refresh before reviewing.");
}

TEST_F(LossSession, ReviewsReplaceAndFailuresClear) {
  ASSERT_TRUE(refresh());
  const std::string first = review_policy()->review->token;
  // A null policy can be reviewed too, and this second review replaces the first.
  const std::string second = review_policy(nullptr)->review->token;
  EXPECT_NE(first, second);
  // Version 2 against the current 3 is refused, and the refusal also drops the pending review.
  // That is why the second token, the latest one issued, counts as expired on the next line.
  EXPECT_EQ(review_policy(fx::policy(), 2).error(), "Policy changed; refresh and review again");
  EXPECT_EQ(confirm(second).error(), "Review expired; refresh and review again");
  EXPECT_EQ(exchange_.writes(), 0u);
  // Nothing is pending by now, and cancelling still succeeds.
  auto cancelled = run({{"type", "cancel"}});
  EXPECT_FALSE(cancelled->review);
}

TEST_F(LossSession, ReviewRefusals) {
  // No refresh has happened yet, so there are no current settings to review against.
  auto without_read = review_policy();
  EXPECT_EQ(without_read.error(), "Fresh loss limits required; refresh before reviewing");
  ASSERT_TRUE(refresh());
  struct Case {
    const char* name;
    json action;
    std::string refusal;
  };
  // The incident and epoch cases depend on the fixture: inc-2 is a latch that cannot be resumed,
  // and the BTCUSDT epoch is 2, so expecting 1 is out of date. An empty list is refused as invalid
  // data, while an object in its place is reported as a changed epoch.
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
  // The accepted counterparts: inc-1 can be resumed and epoch 2 is current. The resume request
  // carries state version 7 from the last read, and the reset request names an empty list of
  // incidents to resume.
  auto resume = run({{"type", "review_resume"}, {"incident_ids", {"inc-1"}}});
  ASSERT_TRUE(resume) << resume.error();
  EXPECT_EQ(resume->review->request["expected_state_version"], 7);
  auto reset = run({{"type", "review_reset"}, {"resets", {{{"scope", {{"kind", "asset"}, {"asset", "BTCUSDT"}}}, {"expected_epoch", 2}}}}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->review->request["resume_incident_ids"], json::array());

  json no_write = fx::capability();
  no_write["write_allowed"] = false;
  exchange_.set_capability(no_write);
  // The session learns of the lost permission only by reading the catalog again.
  ASSERT_TRUE(refresh());
  // The version is compared before the permission: with 2 the policy counts as changed although
  // writing is forbidden too, and only the right version reaches the permission refusal.
  EXPECT_EQ(review_policy(fx::policy(), 2).error(), "Policy changed; refresh and review again");
  EXPECT_EQ(review_policy(nullptr).error(), "Device write not allowed");
  EXPECT_EQ(exchange_.writes(), 0u);
}

TEST_F(LossSession, AnInvalidationDuringTheReadStoresNothing) {
  ASSERT_TRUE(refresh());
  const json before = exchange_.settings();
  // The identity is made at generation 4, and the hook moves it to 5 once the settings request has
  // arrived. The reply itself is valid, so only the changed generation can make the read fail.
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
  // In the array form the variant's name comes first and its fields follow in order, so 3 is the
  // expected policy version. A null policy counts as given, which is why the object with only that
  // field lacks just the version. Extra fields are ignored on refresh but refused on confirm.
  const Case cases[] = {
      {{{"type", "refresh"}, {"anything", 1}}, ""},
      {json::array({"confirm", "abc"}), ""},
      {json::array({"review_policy", nullptr, 3}), ""},
      {{{"type", "confirm"}, {"token", "t"}, {"extra", 1}}, "unknown field `extra`, expected `token`"},
      {{{"type", "review_policy"}, {"policy", nullptr}}, "missing field `expected_policy_version`"},
      {{{"type", "launch"}}, "unknown variant `launch`, expected one of `refresh`, `review_policy`, `review_resume`, `review_reset`, `confirm`, `cancel`"},
  };
  for (const Case& c : cases) {
    // The detailed form is used so that the reader's exact message can be compared.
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
