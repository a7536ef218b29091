// The maker risk gateway and session, and the loss-limit session, against the simulated exchange:
// its answers (good and scripted) are classified as the failure table says, another device's write
// makes a save stale, and a confirmed loss change is sent once whatever the exchange answers (a
// conflict, unavailability, a write applied then dropped or answered 500), counted in what the
// exchange received.

#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "exchange_maker_risk/gateway/http.hpp"
#include "exchange_maker_risk/session/session.hpp"
#include "exchange_maker_risk/support_admission.hpp"
#include "maker_loss/action.hpp"
#include "maker_loss/fixtures.hpp"
#include "platform/http/client.hpp"
#include "sim_exchange/simulator.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using exchange_maker_risk::gateway::Error;
using sim_test::run;
namespace fx = exchange_maker_risk::fixtures;

// Builds the policy as JSON so that tests obtain the typed value through the application's
// decoder. The six horizons share the same limits, and a missing gross limit is written as an
// explicit null.
json risk_policy() {
  json horizons = json::object();
  for (const char* h : {"60", "300", "900", "3600", "14400", "86400"}) {
    horizons[h] = {{"above", 5}, {"below", 5}, {"gross_fill_limit", nullptr}};
  }
  // The JSON library turns a brace list of string-first pairs into an object, so the nested braces
  // after "assets" give an object with the single key BTCUSDT, not an array.
  return {{"schema_version", "lane-a-maker-risk-v1"}, {"scope", "lane_a_maker"}, {"default_asset_action", "deny"},
          {"rolling_window_s", 3600}, {"account_gross_fill_limit", nullptr}, {"assets", {{"BTCUSDT", horizons}}}};
}

// One simulator serves the whole suite, while each test gets its own client, event loop and
// sign-in generation. Policy versions and received requests therefore carry over between tests,
// and tests compare with values they read first instead of fixed numbers.
class ExchangeLimitsAgainstTheSimulator : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. The derived fixture below forms its own suite and
  // inherits this pair, so it starts a fresh simulator after the earlier suite has deleted its
  // own.
  static void SetUpTestSuite() { sim_ = new sim_test::Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  ExchangeLimitsAgainstTheSimulator() {
    // The simulator is reached directly, whatever proxy the machine running the tests has
    // configured.
    options_.use_proxy = false;
    http_ = platform::http::Client::create(options_).value();
    // An empty object puts the capability back to its usable default, so a test does not inherit a
    // restriction that an earlier one scripted.
    control("/maker-risk/capability", json::object());
    control("/maker-loss/capability", json::object());
  }

  // Blocks until the simulator has answered, so a script posted here is in place before the next
  // request of the test goes out.
  json control(const std::string& path, const json& body = json::object(),
               platform::http::Method method = platform::http::Method::post) {
    return run(io_, send_control(http_, sim_->control_url() + path, body.dump(), method));
  }
  // Parameters are taken by value because the coroutine frame then owns them across suspensions;
  // the URL and the dumped body are temporaries in the caller.
  static asio::awaitable<json> send_control(std::shared_ptr<platform::http::Client> http, std::string url,
                                            std::string body, platform::http::Method method) {
    platform::http::Request request(method, std::move(url));
    // A GET drops its body, which lets a caller pass a null JSON value that would otherwise be
    // sent as the text "null".
    if (method != platform::http::Method::get) request.set_body(std::move(body), "application/json");
    auto response = co_await http->send(std::move(request));
    if (!response) throw std::runtime_error(response.error());
    // The cap is 1 << 24, or 16,777,216 bytes, which leaves room for the list of received requests
    // as it grows over the suite.
    auto text = co_await response->read_body(1 << 24);
    if (!text) throw std::runtime_error("control answer unreadable");
    co_return json::parse(*text);
  }

  // A new device key of the simulated account, as an admission.
  exchange_maker_risk::Admission admission() {
    // Every call creates another key, so two admissions stand for two devices of the simulated
    // account. Both subscribe to the same generation and so see the same sign-in changes.
    const json made = control("/keys/create", {{"name", "Limits test"}});
    return exchange_maker_risk::Admission{
        keychain::DeviceKey{made["key"]["id"].get<std::string>(), made["account_id"].get<std::string>(),
                            util::SecretBuffer(made["api_key"].get<std::string>())},
        made["account_id"].get<std::string>(), generation_.watch.subscribe(), true, true, true};
  }

  // The admission is passed by pointer and is not copied, so it must outlive the run that drives
  // this coroutine. The shared pointer in the frame keeps the gateway alive meanwhile.
  static asio::awaitable<std::expected<exchange_maker_risk::Settings, Error>> get(
      std::shared_ptr<exchange_maker_risk::gateway::Http> http, const exchange_maker_risk::Admission* a) {
    co_return co_await http->get(*a);
  }
  // Same lifetime rule for the admission as in the read wrapper; the update is copied into the
  // frame, so a temporary may be passed.
  static asio::awaitable<std::expected<exchange_maker_risk::Ack, Error>> put(
      std::shared_ptr<exchange_maker_risk::gateway::Http> http, const exchange_maker_risk::Admission* a,
      exchange_maker_risk::Update update) {
    co_return co_await http->put(*a, update);
  }

  // The loss-limit writes (settings, resume, reset) the exchange received, oldest first.
  std::vector<json> loss_writes() {
    std::vector<json> out;
    const json received = control("/received", nullptr, platform::http::Method::get);
    for (const json& entry : received.at("received")) {
      // Defaults let entries without these fields be filtered out instead of throwing; a missing
      // method counts as a GET and so not as a write. The path is matched by prefix, so
      // "/v1/maker-loss-settings" is included.
      if (entry.value("channel", "") == "http" && entry.value("method", "GET") != "GET" &&
          entry.value("path", "").starts_with("/v1/maker-loss")) {
        out.push_back(entry);
      }
    }
    return out;
  }

  static inline sim_test::Simulator* sim_ = nullptr;
  // Declared before the client so that it is destroyed after it, since members are destroyed in
  // reverse order.
  asio::io_context io_;
  platform::http::ClientOptions options_;
  std::shared_ptr<platform::http::Client> http_;
  fx::Generation generation_;
};

TEST_F(ExchangeLimitsAgainstTheSimulator, TheGatewaysFailureTable) {
  auto http = exchange_maker_risk::gateway::Http::create(sim_->http(), options_).value();
  const auto a = admission();
  const std::string path = "/v1/maker-risk-settings";
  // A null plan leaves the simulator's answer untouched, and an empty `expected` means the read
  // must succeed.
  struct Case {
    const char* name;
    json plan;
    std::optional<Error> expected;
  };
  const json error = {{"code", "conflict"}, {"detail", "x"}};
  // The body can decide the class as well as the status: 409 with plain text is Unknown, while 409
  // with an error body is Conflict. A 503 is NotAvailable even when its body is not JSON. The last
  // case waits 5,600 ms, 600 ms beyond the five seconds it names.
  const Case cases[] = {
      {"the exchange's own answer", nullptr, std::nullopt},
      {"503 not JSON", {{"status", 503}, {"body", "down"}}, Error::NotAvailable},
      {"404", {{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "x"}}}}, Error::NotAvailable},
      {"409 plain text", {{"status", 409}, {"body", "conflict"}}, Error::Unknown},
      {"409 error body", {{"status", 409}, {"body", error}}, Error::Conflict},
      {"422 error body", {{"status", 422}, {"body", {{"code", "validation"}, {"detail", "x"}, {"field", "f"}, {"rule", "r"}}}}, Error::Refused},
      {"500 error body", {{"status", 500}, {"body", {{"code", "internal"}, {"detail", "x"}}}}, Error::Unknown},
      {"204 empty", {{"status", 204}, {"body", ""}}, Error::Unknown},
      {"302", {{"status", 302}, {"body", ""}}, Error::Unknown},
      {"a crafted 200", {{"status", 200}, {"body", {{"policy_version", 1}}}}, Error::Unknown},
      {"past 5 s", {{"delay_ms", 5'600}}, Error::Unknown},
  };
  for (const Case& c : cases) {
    // The plan is copied because the method and path are added to it. It is posted directly before
    // the read it is meant for, so that no other request uses it up.
    if (!c.plan.is_null()) {
      json plan = c.plan;
      plan["method"] = "GET";
      plan["path"] = path;
      control("/route/next", plan);
    }
    const auto outcome = run(io_, get(http, &a));
    if (!c.expected) {
      EXPECT_TRUE(outcome) << c.name;
    } else {
      // Must stop the test on success, because error() may be called only on a result that holds
      // an error.
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.expected) << c.name;
    }
  }
  // Writes: applied then dropped, and an echo that is not ours, are unknown; the version moved.
  const auto before = run(io_, get(http, &a)).value();
  // The write names the version just read, and its id is derived from that version. If the version
  // were 4, the id would be 1004 and the expected version 4.
  exchange_maker_risk::Update update{before.policy_version + 1000, before.policy_version,
                                     util::json::decode<exchange_maker_risk::Policy>(risk_policy()).value()};
  control("/route/next", {{"method", "PUT"}, {"path", path}, {"mode", "drop_after_apply"}});
  EXPECT_EQ(run(io_, put(http, &a, update)).error(), Error::Unknown);
  // The client could not tell what happened, but the version is one higher, which shows that the
  // dropped write did take effect.
  EXPECT_EQ(run(io_, get(http, &a)).value().policy_version, before.policy_version + 1);
  // The next write needs a new id and the version the dropped write produced: from 4 and 1004 to 5
  // and 1005. With the old version it would be refused as stale and never reach the echo check.
  update.update_id += 1;
  update.expected_policy_version += 1;
  control("/route/next", {{"method", "PUT"}, {"path", path}, {"mode", "wrong_echo"}});
  EXPECT_EQ(run(io_, put(http, &a, update)).error(), Error::Unknown);
}

TEST_F(ExchangeLimitsAgainstTheSimulator, AnotherDevicesWriteMakesASaveStale) {
  // Declared before the session that keeps its file here, so the directory is removed only after
  // the session is gone.
  util_test::TempDir dir;
  auto session = exchange_maker_risk::session::Session::create(sim_->http(), dir.path(),
                                                               options_).value();
  const auto mine = admission();
  const auto theirs = admission();
  // The lambda captures nothing and takes what it needs as parameters. A coroutine lambda's
  // captures live in the lambda object, whereas its parameters are copied into the coroutine
  // frame.
  auto read = [](std::shared_ptr<exchange_maker_risk::session::Session> s,
                 const exchange_maker_risk::Admission* a) -> asio::awaitable<util::Result<exchange_maker_risk::session::View>> {
    co_return co_await s->read(*a);
  };
  auto save = [](std::shared_ptr<exchange_maker_risk::session::Session> s, const exchange_maker_risk::Admission* a,
                 std::uint64_t expected) -> asio::awaitable<util::Result<exchange_maker_risk::session::View>> {
    co_return co_await s->save(*a, expected, util::json::decode<exchange_maker_risk::Policy>(risk_policy()).value());
  };
  // This first read gives the session the version that the later save will rely on.
  const auto first = run(io_, read(session, &mine)).value();
  const std::uint64_t version = first.settings->policy_version;
  auto http = exchange_maker_risk::gateway::Http::create(sim_->http(), options_).value();
  // The other device writes through a separate gateway, so the session does not learn of it. An
  // update without a policy still counts as a write and raises the version by one.
  ASSERT_TRUE(run(io_, put(http, &theirs, exchange_maker_risk::Update{1, version, std::nullopt})));
  // The session's file still holds the old version: the write goes out, the exchange refuses it as
  // stale, and the read after it shows the other device's version.
  const auto stale = run(io_, save(session, &mine, version)).value();
  // A conflict comes back as a view with its write state, not as an error, which is why value() is
  // usable above. The version is one higher and not two, so only the other device's write was
  // applied.
  EXPECT_EQ(stale.last_write, exchange_maker_risk::session::WriteState::conflict);
  EXPECT_EQ(stale.settings->policy_version, version + 1);
  EXPECT_TRUE(stale.write_allowed);
}

TEST_F(ExchangeLimitsAgainstTheSimulator, ALossWriteAppliedThenAnswered500IsNotReplayed) {
  auto session = maker_loss::Session::create(sim_->http(), options_).value();
  const auto a = admission();
  // The key is duplicated because the admission keeps its own. The generation current at this
  // moment is stored beside the subscription, so a later sign-in change can be noticed.
  maker_loss::Identity identity{a.key.duplicate(), generation_.watch.subscribe(), *generation_.watch.borrow()};
  auto act = [](std::shared_ptr<maker_loss::Session> s, const maker_loss::Identity* id,
                json action) -> asio::awaitable<util::Result<maker_loss::View>> {
    co_return co_await maker_loss::act(*s, *id, util::json::decode<maker_loss::Action>(action).value());
  };
  const auto read = run(io_, act(session, &identity, {{"type", "refresh"}})).value();
  // The review needs a version from a complete, current read, so the test stops here without one.
  ASSERT_TRUE(read.current) << read.to_text();
  const auto version = read.settings->at("policy_version").get<std::uint64_t>();
  const json policy = maker_loss::fixtures::policy();
  const auto reviewed = run(io_, act(session, &identity, {{"type", "review_policy"}, {"policy", policy},
                                                         {"expected_policy_version", version}}));
  ASSERT_TRUE(reviewed) << reviewed.error();
  // Scripted after the review and right before the confirmation, so the confirmation's PUT is the
  // one that is applied and then answered with 500.
  control("/route/next", {{"method", "PUT"}, {"path", "/v1/maker-loss-settings"}, {"mode", "status_after_apply"},
                          {"status", 500}, {"body", {{"code", "internal"}, {"detail", "x"}}}});
  const auto confirmed = run(io_, act(session, &identity, {{"type", "confirm"}, {"token", reviewed->review->token}}));
  ASSERT_TRUE(confirmed) << confirmed.error();
  // The message speaks of a refusal because the answer was a 500, yet the state read back below
  // holds the new policy at version + 1. The outcome has to be judged from that state, not from
  // the message.
  EXPECT_EQ(confirmed->message, "Exchange refused loss limits request; read and review again. Current state read; "
                                "review again. The operation was not replayed.");
  EXPECT_TRUE(confirmed->current);
  EXPECT_EQ(confirmed->settings->at("policy"), policy);
  EXPECT_EQ(confirmed->settings->at("policy_version"), version + 1);
  // The first confirmation used up the token even though the exchange answered with an error, so
  // the same review cannot send a second write.
  const auto again = run(io_, act(session, &identity, {{"type", "confirm"}, {"token", reviewed->review->token}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Review expired; refresh and review again");
}

// The loss-limit session against the simulator, with a device key of the simulated account.
class LossAgainstTheSimulator : public ExchangeLimitsAgainstTheSimulator {
 protected:
  // The base constructor has already filled options_ when this runs. A new session per test means
  // that no pending review is carried over.
  LossAgainstTheSimulator() { session_ = maker_loss::Session::create(sim_->http(), options_).value(); }

  // Each call makes a new device key and records the generation at that time. An identity made
  // before generation_.advance() therefore keeps the old generation and is refused afterwards.
  maker_loss::Identity identity() {
    const auto a = admission();
    return maker_loss::Identity{a.key.duplicate(), generation_.watch.subscribe(), *generation_.watch.borrow()};
  }
  static asio::awaitable<util::Result<maker_loss::View>> act_with(std::shared_ptr<maker_loss::Session> s,
                                                                   const maker_loss::Identity* id, json action) {
    co_return co_await maker_loss::act(*s, *id, util::json::decode<maker_loss::Action>(action).value());
  }
  // Blocks until the action is finished, so the pointer to `id` stays valid for the whole
  // coroutine.
  util::Result<maker_loss::View> act(const maker_loss::Identity& id, const json& action) {
    return run(io_, act_with(session_, &id, action));
  }
  // Refreshes, then reviews the fixture policy on the version read; the review's token.
  std::string review(const maker_loss::Identity& id) {
    const auto read = act(id, {{"type", "refresh"}});
    EXPECT_TRUE(read && read->current) << (read ? read->to_text() : read.error());
    const auto version = read->settings->at("policy_version").get<std::uint64_t>();
    const auto reviewed = act(id, {{"type", "review_policy"}, {"policy", maker_loss::fixtures::policy()},
                                   {"expected_policy_version", version}});
    EXPECT_TRUE(reviewed && reviewed->review) << (reviewed ? reviewed->to_text() : reviewed.error());
    // The EXPECT above only records a failure; value() then throws if there is no review, which
    // ends the test instead of going on with an invalid token.
    return reviewed.value().review.value().token;
  }
  // Only the token is sent to the session, so the policy and expected version written are those it
  // kept from the review.
  util::Result<maker_loss::View> confirm(const maker_loss::Identity& id, const std::string& token) {
    return act(id, {{"type", "confirm"}, {"token", token}});
  }

  std::shared_ptr<maker_loss::Session> session_;
};

// Starts with the full stop that ends the sentence it is appended to.
const std::string kNotReplayed = ". Current state read; review again. The operation was not replayed.";

TEST_F(LossAgainstTheSimulator, ConfirmingTwiceSendsOnce) {
  const auto id = identity();
  // The simulator's log also holds writes of earlier tests, so the test counts the increase and
  // not the total.
  const std::size_t before = loss_writes().size();
  const auto read = act(id, {{"type", "refresh"}}).value();
  const auto version = read.settings->at("policy_version").get<std::uint64_t>();
  const auto reviewed = act(id, {{"type", "review_policy"}, {"policy", maker_loss::fixtures::policy()},
                                 {"expected_policy_version", version}});
  ASSERT_TRUE(reviewed && reviewed->review) << (reviewed ? reviewed->to_text() : reviewed.error());
  const std::string token = reviewed->review->token;
  // The token is 32 lowercase hexadecimal digits, the length of 16 bytes written out.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reviewed->review->operation, "settings");
  EXPECT_EQ(reviewed->review->request.size(), 3u);

  const auto confirmed = confirm(id, token);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->message, "Exchange acknowledged the operation; current state read. Saving never resumes quoting.");
  EXPECT_TRUE(confirmed->current);
  EXPECT_EQ(confirmed->settings->at("policy_version"), version + 1);
  const auto writes = loss_writes();
  // A single extra entry also shows that refreshing and reviewing sent no write of their own.
  ASSERT_EQ(writes.size(), before + 1);
  EXPECT_EQ(writes.back()["method"], "PUT");
  EXPECT_EQ(writes.back()["path"], "/v1/maker-loss-settings");
  // Both sides are compared as parsed JSON, so key order and spacing do not matter: the content
  // shown in the review is the content sent.
  EXPECT_EQ(json::parse(writes.back()["body"].get<std::string>()), reviewed->review->request);

  const auto again = confirm(id, token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Review expired; refresh and review again");
  EXPECT_EQ(loss_writes().size(), before + 1);
}

TEST_F(LossAgainstTheSimulator, SignOutAndSignInBetweenReviewAndConfirm) {
  const auto before_sign_out = identity();
  const std::string token = review(before_sign_out);
  // Counted after the review and before the sign-out, so a write by either confirmation below
  // would show up.
  const std::size_t before = loss_writes().size();
  // Must come between the two identities: the first keeps the old generation and the second takes
  // the new one.
  generation_.advance();  // signed out, then in again with a new device key
  const auto after_sign_in = identity();

  // The old identity fails because its generation has passed. The new identity is current, but the
  // review made before the sign-out is not accepted for it either, so neither call reaches the
  // exchange.
  const auto stale = confirm(before_sign_out, token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Account changed; refresh loss limits");
  const auto expired = confirm(after_sign_in, token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Review expired; refresh and review again");
  EXPECT_EQ(loss_writes().size(), before);
}

// Each confirmation sends its write once; what the exchange did with it is read back and said,
// and a second confirmation of the same review sends nothing.
TEST_F(LossAgainstTheSimulator, WriteOutcomes) {
  // Another device changes the policy after the review: the write is refused as stale.
  auto another_device_writes = [this] {
    // review() and confirm() work on session_, so a fresh session stands in while the other device
    // writes. The one set aside holds the pending review whose token the case confirms later.
    auto mine = std::exchange(session_, maker_loss::Session::create(sim_->http(), options_).value());
    const auto theirs = identity();
    const auto accepted = confirm(theirs, review(theirs));
    // Put back before the ASSERT, which returns from the lambda on failure and would otherwise
    // leave the other device's session in place.
    session_ = std::move(mine);
    ASSERT_TRUE(accepted && accepted->current) << (accepted ? accepted->to_text() : accepted.error());
  };
  struct Case {
    const char* name;
    // Runs between the review and its confirmation, so it sets what the confirming write or the
    // read after it will meet.
    std::function<void()> script;
    std::string message;
  };
  const std::string unresolved =
      "Outcome unresolved. Refresh current state before any new review; the operation will not be replayed.";
  // The read after a write fetches the catalog, so failing this one request makes the whole read
  // fail without touching the write.
  const json catalog_fails = {{"method", "GET"}, {"path", "/v1/catalog"}, {"status", 500}, {"body", "x"}};
  // The same catalog failure gives different messages: after a 409 the outcome is unresolved,
  // while after a 503 the message stays "Not available yet". When the read succeeds, the write's
  // own message comes first and the shared suffix follows.
  const Case cases[] = {
      {"409, read good", another_device_writes, "CAS conflict; read current limits and review again" + kNotReplayed},
      {"409, read failed", [&] {
         another_device_writes();
         // Scripted after the other device is done, because that device refreshes too and would
         // use up the catalog failure meant for this session.
         control("/route/next", catalog_fails);
       }, unresolved},
      {"503 whatever the read", [&] {
         // Switched off only after the review, which needs a working read. The write still reaches
         // the exchange and is counted, although it is answered as unavailable.
         control("/maker-loss/capability", {{"available", false}, {"write_allowed", false}});
         control("/route/next", catalog_fails);
       }, "Not available yet"},
      {"applied then dropped", [this] {
         control("/route/next", {{"method", "PUT"}, {"path", "/v1/maker-loss-settings"}, {"mode", "drop_after_apply"}});
       }, "Outcome unknown; read current loss limits" + kNotReplayed},
      {"an echo not ours", [this] {
         control("/route/next", {{"method", "PUT"}, {"path", "/v1/maker-loss-settings"}, {"mode", "wrong_echo"}});
       }, "Uncorrelated loss limits acknowledgment" + kNotReplayed},
  };
  for (const Case& c : cases) {
    // Undoes the 503 case, whose capability would otherwise stay off and make the next case's
    // review fail.
    control("/maker-loss/capability", json::object());
    const auto mine = identity();
    const std::string token = review(mine);
    c.script();
    // Taken after the script, because the other device's write is logged as well. In the 409 cases
    // two writes follow the review, but only the one sent by the confirmation is counted.
    const std::size_t before = loss_writes().size();
    const auto confirmed = confirm(mine, token);
    ASSERT_TRUE(confirmed) << c.name << ": " << confirmed.error();
    EXPECT_EQ(confirmed->message, c.message) << c.name;
    EXPECT_EQ(loss_writes().size(), before + 1) << c.name;
    // The token is spent whatever the outcome was, including the unresolved one, and the unchanged
    // count below shows that the second attempt never left the session.
    EXPECT_EQ(confirm(mine, token).error(), "Review expired; refresh and review again") << c.name;
    EXPECT_EQ(loss_writes().size(), before + 1) << c.name;
  }
}

}  // namespace
