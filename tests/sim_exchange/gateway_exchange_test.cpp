// How the custom market gateway reads the exchange's behaviour, against the simulated exchange over
// real sockets: routes and their encoded ids, listings and their snapshots, the confirmation of
// mutations (refusals that prove nothing happened against uncertain outcomes), the withdraw-all echo,
// the take side's error tables and throttles, and the accept latch against the exchange's own
// answers. One simulator serves the whole suite; every test signs in with a device key of its own,
// so its update ids start afresh. Answers the market would not give by itself are planned through
// the control port on the route the gateway calls.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/custom/gateway/gateway.hpp"
#include "exchange/custom/gateway/gateway_fixture.hpp"
#include "keychain/device_key.hpp"
#include "platform/http/client.hpp"
#include "sim_exchange/simulator.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using maker::MakerError;
using sim_test::run;
using Kind = MakerError::Kind;
using nlohmann::json;

// An absent cursor asks for the first page: the request then carries the limit and no cursor
// parameter. An empty string is a different argument, which the listing of requests refuses before
// anything is sent.
const std::optional<std::string> kFirstPage;

// Builds an acknowledgment in the exchange's wire form for planned answers. Status "error" carries
// a fixed conflict with the rule quote_version and names no RFQ; any other status names rfq_1, and
// a quote operation also q1 at version 1. A test that needs the echo to match must overwrite these
// ids with the real ones.
json ack_json(std::uint64_t update_id, std::string operation, std::string status = "accepted") {
  json ack{{"update_id", update_id}, {"operation", operation}, {"status", status}};
  if (status == "error") {
    ack["error"] = {{"code", "conflict"}, {"detail", "quote moved"}, {"rule", "quote_version"}};
  } else {
    ack["rfq_id"] = "rfq_1";
    // Creating and cancelling concern the RFQ alone, so their acknowledgments have no quote id and
    // no version.
    if (operation != "custom_rfq" && operation != "custom_rfq_cancel") {
      ack["quote_id"] = "q1";
      ack["version"] = 1;
    }
  }
  return ack;
}

// The simulator outlives each test, while the gateway, its clock, the control client and the
// device key are made anew for each. The latch and the local throttles therefore start empty, but
// a market mode, a cap or an open request would carry over to the next test unless the destructor
// put it right.
class GatewayExchangeTest : public ::testing::Test {
 protected:
  // The simulator is started once for the suite and held by a static pointer, because googletest
  // builds a new fixture object for each test. It must exist before the constructor runs, which
  // asks it for its addresses and a key.
  static void SetUpTestSuite() { sim_ = new sim_test::Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // The order matters: control() sends through http_, so the client has to be made before the key
  // is requested. A failure here throws from value(), at() or control(), and the test does not run
  // with a half-built fixture.
  GatewayExchangeTest() {
    platform::http::ClientOptions options;
    options.use_proxy = false;
    http_ = platform::http::Client::create(options).value();
    gw_ = fresh_gateway();
    const auto made = control("/keys/create", {{"name", "Gateway exchange test"}});
    key_ = keychain::DeviceKey{made.at("key").at("id").get<std::string>(), made.at("account_id").get<std::string>(),
                               util::SecretBuffer(made.at("api_key").get<std::string>())};
  }

  // Every test leaves the market on and none of its own requests open: the market allows five.
  ~GatewayExchangeTest() override {
    try {
      // The market is switched on first, because with the mode off it refuses mutations and the
      // cancels below would have no effect. The cap, the rival and the form of the create answer
      // go back to the values the other tests expect.
      control("/custom/market", {{"mode", "on"}, {"cap", 50}, {"rival", true}, {"create_answer", "ack"}});
      const auto rfqs = control("/custom/rfqs", {}, platform::http::Method::get);
      for (const auto& rfq : rfqs.at("rfqs")) {
        if (rfq.at("requester") == "self" && rfq.at("status") == "open") {
          // The cancel takes its update id from next_id_, so it cannot repeat an id that own_rfq
          // already used under this key; a used id with another body is refused as an idempotency
          // conflict.
          run(io_, gw_->mutate(Cancel{next_id_++, rfq.at("rfq_id")}, credential()));
        }
      }
    } catch (const std::exception& e) {
      // A destructor is noexcept by default, so an exception leaving it would end the whole test
      // program. It is reported as a failure of this test instead.
      ADD_FAILURE() << "the market was not restored: " << e.what();
    }
  }

  // The gateway gets a pointer to clock_, so its throttles and snapshot ages move when a test
  // advances that clock and not with real time. The clock_ member is declared before gw_ and is
  // therefore destroyed after it. Proxies are off so that the requests go straight to the
  // simulator.
  std::shared_ptr<Gateway> fresh_gateway() {
    GatewayOptions options;
    options.clock = &clock_;
    options.http.use_proxy = false;
    return Gateway::make(sim_->http(), std::move(options)).value();
  }

  Credential credential() const { return Credential(key_); }

  // Drives one coroutine to its result on io_, which lets the tests read as plain sequential code.
  // Other work spawned on io_ runs in the meantime; the stale snapshot test relies on this to move
  // the clock while a request is waiting.
  template <typename T>
  T call(asio::awaitable<T> task) {
    return run(io_, std::move(task));
  }

  json control(const std::string& path, const json& body = json::object(),
               platform::http::Method method = platform::http::Method::post) {
    return run(io_, send_control(path, body.dump(), method));
  }

  // The path and body are taken by value because a coroutine may run after the caller's
  // temporaries are gone, such as the string that body.dump() returns. Failures are thrown, since
  // the helpers above it return plain JSON and have no error channel.
  asio::awaitable<json> send_control(std::string path, std::string body, platform::http::Method method) {
    platform::http::Request request(method, sim_->control_url() + path);
    // A GET is sent without a body, whatever the caller passed as its JSON argument.
    if (method != platform::http::Method::get) request.set_body(std::move(body), "application/json");
    auto response = co_await http_->send(std::move(request));
    if (!response) throw std::runtime_error(response.error());
    auto text = co_await response->read_body(1 << 24);
    if (!text) throw std::runtime_error("control answer unreadable");
    co_return json::parse(*text);
  }

  // The next request on the route gets this answer instead of the market's.
  void answer_next(const std::string& method, const std::string& path, unsigned status, const json& body) {
    // A planned answer stands in for the market's, so the mutation itself is not carried out; the
    // tests count on the exchange's state being unchanged afterwards. For listings the path
    // includes the query string, as in "/v1/custom-quotes?limit=50".
    control("/route/next", {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }
  // The next request on the route meets a fault: drop_after_apply, wrong_echo or a delay.
  void fault_next(const std::string& method, const std::string& path, const std::string& mode) {
    // Unlike a planned answer, drop_after_apply and wrong_echo let the market handle the request
    // and spoil what comes back. The gateway then sees a doubtful outcome while the exchange has
    // really acted.
    control("/route/next", {{"method", method}, {"path", path}, {"mode", mode}});
  }

  // The HTTP requests the exchange received since `seq` (0: the log's end now).
  std::int64_t log_end() {
    // Gives the sequence number of the newest log entry, or 0 for an empty log. A test takes it as
    // a mark before a step and passes it to requests_since afterwards to see what that step sent.
    const auto log = control("/received", {}, platform::http::Method::get).at("received");
    return log.empty() ? 0 : log.back().at("seq").get<std::int64_t>();
  }
  // The mark itself is excluded: with a mark of 7 the answer starts at 8. Entries of other
  // channels are left out, so the counts in the tests are counts of HTTP requests.
  std::vector<json> requests_since(std::int64_t seq) {
    std::vector<json> out;
    const auto log = control("/received?since=" + std::to_string(seq), {}, platform::http::Method::get);
    for (const auto& e : log.at("received")) {
      if (e.at("channel") == "http") out.push_back(e);
    }
    return out;
  }
  // Stepping one back from the end makes the newest entry the single one returned: if the log ends
  // at 7, since=6 gives entry 7. This needs the newest entry to be an HTTP request, and it works
  // because control calls do not show up in the log.
  std::string last_path() { return requests_since(log_end() - 1).at(0).at("path"); }

  // This is the exchange's clock, which /clock/advance can move ahead of real time. Expiries have
  // to be worked out from it and not from the system clock or clock_.
  std::int64_t now() { return control("/status", {}, platform::http::Method::get).at("now"); }

  // One digital that pays 100 above the strike, at size 2, so the greatest payout is 200; the
  // preview test checks that figure. The expiry is filled in by the caller because it has to lie
  // ahead of the exchange's clock.
  static json structure(std::int64_t expiry) {
    auto value = json::parse(R"({"version":"structure/v1","size":"2",
        "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
        "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"60000",
                          "payout_usd":"100"}]}})");
    value["expiry"] = expiry;
    return value;
  }

  // A simulated requester's RFQ routed to the demo subscription: a BTC digital 20 minutes out.
  json offer() {
    // Rounds down to a whole minute and adds one, which puts the expiry more than 20 and at most
    // 21 minutes out. With now at 90'000 the sum 1'290'000 rounds down to 1'260'000, and the added
    // minute gives 1'320'000, 20.5 minutes ahead.
    const std::int64_t expiry = (now() + 20 * 60'000) / 60'000 * 60'000 + 60'000;
    return control("/custom/offer", {{"structure", structure(expiry)}, {"side", "buy"}, {"window_s", 60}})
        .at("offer");
  }

  // The user's own request, an hour out, as the market would take it.
  Rfq own_rfq(std::string client_id) {
    // Rounding down without adding a minute gives an expiry more than 59 and at most 60 minutes
    // ahead.
    const auto expiry = (now() + 60 * 60'000) / 60'000 * 60'000;
    // Each call takes a fresh update id, so two requests built here do not collide even with the
    // same client id. The 120 second quote window lies between the 5 and 601 seconds that the
    // gateway refuses in later tests.
    return Rfq{next_id_++, std::move(client_id), "compete", util::json::decode<Structure>(structure(expiry)).value(),
               Side::buy, 120, std::nullopt};
  }
  // Throws on failure, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a string.
  std::string create_own(std::string client_id) {
    auto created = call(gw_->create(own_rfq(std::move(client_id)), credential()));
    if (!created) throw std::runtime_error("create failed");
    return created->rfq_id;
  }
  // Puts a quote on the user's request through the control port, since accepting needs a quote and
  // the user does not quote their own request.
  std::string rival_quote(const std::string& rfq_id) {
    return control("/custom/rival/quote", {{"rfq_id", rfq_id}, {"premium_usd", "55"}}).at("quote_id");
  }

  // Waits in real time and then moves the manual clock. Spawned on io_ before a delayed request,
  // it lets gateway time pass while the answer is still on its way.
  asio::awaitable<void> advance_after(std::chrono::milliseconds after, std::chrono::milliseconds by) {
    asio::steady_timer timer(io_, after);
    co_await timer.async_wait(asio::use_awaitable);
    clock_.advance(by);
  }

  static inline sim_test::Simulator* sim_ = nullptr;
  asio::io_context io_;
  util::async::ManualClock clock_;
  std::shared_ptr<platform::http::Client> http_;
  std::shared_ptr<Gateway> gw_;
  keychain::DeviceKey key_;
  // The ids that tests write by hand stay below 100, so starting here keeps the ids handed out by
  // own_rfq and the destructor clear of them under the same key.
  std::uint64_t next_id_ = 1000;
};

// The expected form of a refusal in the exchange's own words. A rule of nullopt states that the
// gateway dropped the rule it was sent, not that the test ignores it.
MakerError exchange_error(std::uint16_t status, PreviewCode code, std::optional<std::string> rule) {
  return MakerError{Kind::exchange, status, code, std::move(rule)};
}

// ---- requests and the accept latch ----------------------------------------------------------------

TEST_F(GatewayExchangeTest, ReadsOneRfqStatusByItsEncodedId) {
  const auto rfq_id = create_own("status-1");
  auto status = call(gw_->request(rfq_id, credential()));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->rfq_id, rfq_id);
  EXPECT_EQ(last_path(), "/v1/custom-rfqs/" + rfq_id);

  // The slash is encoded as %2F, so the id stays a single path segment and cannot reach another
  // route. The exchange receives it whole and answers that it knows no such request.
  EXPECT_EQ(call(gw_->request("a/b", credential())).error(), "Custom request failed (HTTP 404)");
  EXPECT_EQ(last_path(), "/v1/custom-rfqs/a%2Fb");
  const auto before = log_end();
  // Percent-encoding leaves dots as they are, so ".." would remain a step up to the parent path.
  // It is refused before sending, as is the id of 129 characters below.
  EXPECT_EQ(call(gw_->request("..", credential())).error(), "Invalid custom path id");
  EXPECT_EQ(call(gw_->request(std::string(129, 'r'), credential())).error(),
            "Exchange sent an invalid custom message");
  EXPECT_TRUE(requests_since(before).empty());

  // The status of another RFQ is refused and leaves the latch as it was.
  ASSERT_TRUE(gw_->latch().reserve(Accept{1, rfq_id, "q1", 1}).has_value());
  fault_next("GET", "/v1/custom-rfqs/" + rfq_id, "wrong_echo");
  EXPECT_EQ(call(gw_->request(rfq_id, credential())).error(), "Custom request status did not match");
  EXPECT_TRUE(gw_->latch().entry(rfq_id).has_value());
}

// Follows the latch through its states. An accept reserves the RFQ, and neither a mismatched
// confirmation nor an error acknowledgment frees it; a status read that finds the request open
// does, and one that finds it accepted keeps it. Until it is freed, a further accept for that RFQ
// is refused locally, whatever its update id.
TEST_F(GatewayExchangeTest, AnAcceptStaysLatchedUntilAStatusReadSettlesIt) {
  const std::string unmatched = "Unmatched exchange confirmation; check exchange status before retrying";
  control("/custom/market", {{"rival", false}});
  const auto rfq_id = create_own("latch-1");
  const auto quote_id = rival_quote(rfq_id);
  const std::string accept_path = "/v1/custom-rfqs/" + rfq_id + "/accept";

  // The exchange confirms another revision than the one sent.
  auto other_version = ack_json(1, "custom_rfq_accept");
  // With the real ids filled in, the version is the one field that differs from the accept sent,
  // so the mismatch can come from nothing else.
  other_version["rfq_id"] = rfq_id;
  other_version["quote_id"] = quote_id;
  other_version["version"] = 2;
  // The planned answer keeps the accept from the market. This is why the request is still open
  // when its status is read further down.
  answer_next("POST", accept_path, 200, other_version);
  auto before = log_end();
  EXPECT_EQ(call(gw_->mutate(Accept{1, rfq_id, quote_id, 1}, credential())).error(), unmatched);
  auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at(0).at("path"), accept_path);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(sent.at(0).at("body"),
            R"({"quote_id":")" + quote_id + R"(","quote_version":1,"rfq_id":")" + rfq_id + R"(","update_id":1})");

  before = log_end();
  // A new update id does not get round the latch, which goes by the RFQ. The request log shows
  // that the refusal came from the gateway.
  EXPECT_EQ(call(gw_->mutate(Accept{2, rfq_id, quote_id, 1}, credential())).error(),
            "Accept pending; check this request\u2019s exchange status before trying again");
  EXPECT_TRUE(requests_since(before).empty());

  // The exchange's status says the request is still open: the latch lets the accept through.
  auto open = call(gw_->request(rfq_id, credential()));
  ASSERT_TRUE(open.has_value() && open->status == RequestStatus::open);
  EXPECT_FALSE(gw_->latch().entry(rfq_id).has_value());
  auto ack = call(gw_->mutate(Accept{3, rfq_id, quote_id, 1}, credential()));
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_EQ(ack->version, 1u);
  auto accepted = call(gw_->request(rfq_id, credential()));
  ASSERT_TRUE(accepted.has_value() && accepted->status == RequestStatus::accepted);
  // The accepted status settles the accept by keeping the entry, with the quote and version that
  // were taken, so a later accept on this RFQ stays blocked.
  EXPECT_EQ(gw_->latch().entry(rfq_id), (std::pair<std::string, std::uint64_t>{quote_id, 1}));

  // The exchange's error acknowledgment echoes the accept: it is returned, the RFQ stays latched.
  const auto second = create_own("latch-2");
  const auto second_quote = rival_quote(second);
  // The quote stands at version 1, so asking for version 2 makes the market itself refuse. The
  // call still returns a value, because the answer echoes the accept correctly; a caller has to
  // look at the status to learn that it was refused.
  auto refused = call(gw_->mutate(Accept{4, second, second_quote, 2}, credential()));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, "error");
  EXPECT_EQ(refused->error->rule, "quote_version");
  EXPECT_TRUE(gw_->latch().entry(second).has_value());

  // An acknowledgment of another operation, or of another update id, confirms nothing.
  ASSERT_TRUE(call(gw_->request(second, credential())).has_value());
  // The update id 5 is right here but the operation is a cancel. Since the answer is planned, the
  // market has not seen this accept and the next status read finds the request open again.
  answer_next("POST", "/v1/custom-rfqs/" + second + "/accept", 200, ack_json(5, "custom_rfq_cancel"));
  EXPECT_EQ(call(gw_->mutate(Accept{5, second, second_quote, 1}, credential())).error(), unmatched);
  ASSERT_TRUE(call(gw_->request(second, credential())).has_value());
  // This time the market does process the accept and only the echo is altered, so the gateway
  // reports the same uncertainty as before although the exchange's state has changed.
  fault_next("POST", "/v1/custom-rfqs/" + second + "/accept", "wrong_echo");
  EXPECT_EQ(call(gw_->mutate(Accept{6, second, second_quote, 1}, credential())).error(), unmatched);
  auto truth = call(gw_->request(second, credential()));
  ASSERT_TRUE(truth.has_value());
  EXPECT_EQ(truth->status, RequestStatus::accepted);  // the exchange had taken it all the same
}

TEST_F(GatewayExchangeTest, MutateSendsCancelsAndMakerCommandsButNotCreatesOrWithdrawAll) {
  const auto rfq_id = create_own("cancel-1");
  const auto routed = offer();
  const auto before = log_end();
  auto cancelled = call(gw_->mutate(Cancel{7, rfq_id}, credential()));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(cancelled->status, "accepted");
  auto submitted = call(gw_->mutate(
      Submit{8, routed.at("rfq_id"), "40", routed.at("window_ends_at").get<std::int64_t>(), std::nullopt},
      credential()));
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  EXPECT_EQ(submitted->operation, "custom_quote_submit");
  // A cancel passes through mutate without touching the latch, which is kept for accepts.
  EXPECT_FALSE(gw_->latch().entry(rfq_id).has_value());
  // A create and a withdraw-all have answers of their own to confirm: the one is read back as a
  // status, the other returns a count. The general path refuses both before sending, which the
  // count of two requests below bears out.
  EXPECT_EQ(call(gw_->mutate(test::rfq(), credential())).error(), "Use the correlated HTTP create adapter");
  EXPECT_EQ(call(gw_->mutate(custom::maker::WithdrawAll{9}, credential())).error(),
            "Use the dedicated withdraw-all acknowledgment");
  const auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.at(0).at("path"), "/v1/custom-rfqs/" + rfq_id + "/cancel");
  EXPECT_EQ(sent.at(1).at("content_type"), "application/json");

  // The exchange applies the cancel and the connection drops before its answer.
  const auto other = create_own("cancel-2");
  // The gateway cannot tell a lost answer from a lost request, so its error sends the caller to
  // the exchange's status. The read that follows shows the cancel had taken effect.
  fault_next("POST", "/v1/custom-rfqs/" + other + "/cancel", "drop_after_apply");
  EXPECT_EQ(call(gw_->mutate(Cancel{10, other}, credential())).error(),
            "Custom request unavailable; check exchange status before retrying");
  EXPECT_EQ(call(gw_->request(other, credential()))->status, RequestStatus::cancelled);
}

// ---- maker mutations ------------------------------------------------------------------------------

TEST_F(GatewayExchangeTest, MakerMutationsClassifyEveryAnswer) {
  const auto routed = offer();
  const std::string rfq_id = routed.at("rfq_id");
  const std::string path = "/v1/custom-rfqs/" + rfq_id + "/quotes";
  const Submit submit{11, rfq_id, "3.25", routed.at("window_ends_at").get<std::int64_t>(), std::nullopt};
  const auto send = [&](const Submit& s) { return call(gw_->maker_mutate(s, credential())); };

  auto ack = send(submit);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->version, 1u);
  // The same body again is answered as before; another body under the used id is refused.
  EXPECT_EQ(send(submit).value(), *ack);
  auto other_body = submit;
  other_body.premium_usd = "3.5";
  EXPECT_EQ(send(other_body).error(), exchange_error(409, PreviewCode::conflict, "idempotency_conflict"));
  // A fresh id with the same content is a new command and no replay, so it meets the quote that is
  // already there.
  auto second = submit;
  second.update_id = 12;
  EXPECT_EQ(send(second).error(), exchange_error(409, PreviewCode::conflict, "quote_exists"));

  // Three ways for an answer to fail: an altered echo, the right id under an update where a submit
  // was sent, and no answer at all. The first two are invalid responses; the third is unavailable,
  // because nothing was there to judge.
  fault_next("POST", path, "wrong_echo");
  EXPECT_EQ(send(submit).error(), MakerError::of(Kind::invalidResponse));
  answer_next("POST", path, 200, ack_json(11, "custom_quote_update"));
  EXPECT_EQ(send(submit).error(), MakerError::of(Kind::invalidResponse));
  fault_next("POST", path, "drop_after_apply");
  EXPECT_EQ(send(submit).error(), MakerError::of(Kind::unavailable));

  control("/custom/market", {{"mode", "off"}});
  // A market that is switched off answers 503 with the rule lane_b_unavailable, and the two
  // together become a kind of their own. The table below shows that the rule with a 500, or a 503
  // without the rule, stays an ordinary exchange error.
  EXPECT_EQ(send(submit).error(), MakerError::of(Kind::laneBUnavailable));
  control("/custom/market", {{"mode", "on"}});

  struct Case {
    unsigned status;
    json body;
    MakerError error;
  };
  // A rule reaches the caller when it matches a known name exactly. "Quote_exists" with a capital
  // and "quote_exists " with a trailing space are dropped like the unlisted quote_expired, while
  // the status and code are kept.
  const std::vector<Case> cases = {
      {500, test::error_body("internal", "lane_b_unavailable"),
       exchange_error(500, PreviewCode::internal, "lane_b_unavailable")},
      {503, test::error_body("internal"), exchange_error(503, PreviewCode::internal, std::nullopt)},
      {409, test::error_body("conflict", "quote_expired"), exchange_error(409, PreviewCode::conflict, std::nullopt)},
      {409, test::error_body("conflict", "Quote_exists"), exchange_error(409, PreviewCode::conflict, std::nullopt)},
      {409, test::error_body("conflict", "quote_exists "), exchange_error(409, PreviewCode::conflict, std::nullopt)},
      {422, test::error_body("validation", "not_routed"), exchange_error(422, PreviewCode::validation, "not_routed")},
  };
  for (const auto& c : cases) {
    answer_next("POST", path, c.status, c.body);
    EXPECT_EQ(send(submit).error(), c.error) << c.body.dump();
  }

  const auto before = log_end();
  // A cancel belongs to the requester's side and "1." is not a complete decimal. Both are caught
  // before sending, so the exchange's log stays as it was.
  EXPECT_EQ(call(gw_->maker_mutate(Cancel{1, rfq_id}, credential())).error().kind, Kind::invalidRequest);
  EXPECT_EQ(call(gw_->maker_mutate(Submit{1, rfq_id, "1.", 5, std::nullopt}, credential())).error().kind,
            Kind::invalidRequest);
  EXPECT_TRUE(requests_since(before).empty());
}

// Only a 409 or 422 refusal with one of the listed codes and rules proves that a maker mutation
// did not take effect; everything else, answered or not, leaves it uncertain.
TEST_F(GatewayExchangeTest, OnlyListedRefusalsProveAMakerMutationDidNotTakeEffect) {
  const auto routed = offer();
  const std::string rfq_id = routed.at("rfq_id");
  const std::int64_t window_end = routed.at("window_ends_at");
  // Throws when the mutation is acknowledged, since there would then be no error to classify and a
  // plain false would look like a valid result.
  const auto proven = [&](const Command& command) {
    auto ack = call(gw_->maker_mutate(command, credential()));
    if (ack) throw std::runtime_error("the mutation was acknowledged");
    return maker::proves_not_applied(ack.error());
  };
  // The market's own refusals.
  ASSERT_TRUE(call(gw_->maker_mutate(Submit{20, rfq_id, "40", window_end, std::nullopt}, credential())));
  EXPECT_TRUE(proven(Submit{21, rfq_id, "41", window_end, std::nullopt}));  // quote_exists
  // Also a 409, but it says that id 20 was used before with another body. Something was applied
  // under that id, so the refusal is no proof that nothing happened.
  EXPECT_FALSE(proven(Submit{20, rfq_id, "42", window_end, std::nullopt}));  // idempotency
  EXPECT_FALSE(proven(Withdraw{22, "nope", "q1", 1}));  // 404
  control("/custom/market", {{"mode", "off"}});
  EXPECT_FALSE(proven(Withdraw{23, rfq_id, "q1", 1}));  // 503
  control("/custom/market", {{"mode", "on"}});

  struct Case {
    unsigned status;
    json body;
    bool proven;
  };
  // Status, code and rule have to fit together. With request_not_found a 422 proves the point and
  // a 404 does not; quote_exists counts under conflict but not under internal; not_routed counts
  // with 422 but not with 400; a bare conflict without a rule proves nothing.
  const std::vector<Case> cases = {
      {409, test::error_body("conflict", "quote_exists"), true},
      {409, test::error_body("conflict", "quote_version"), true},
      {422, test::error_body("validation", "not_routed"), true},
      {422, test::error_body("validation", "window_expired"), true},
      {409, test::error_body("conflict", "request_closed"), true},
      {409, test::error_body("conflict", "quote_not_live"), true},
      {422, test::error_body("validation", "request_not_found"), true},
      {422, test::error_body("insufficient_funds", "insufficient_funds"), true},
      {404, test::error_body("not_found", "request_not_found"), false},
      {409, test::error_body("conflict", "idempotency_conflict"), false},
      {409, test::error_body("conflict"), false},
      {409, test::error_body("internal", "quote_exists"), false},
      {400, test::error_body("validation", "not_routed"), false},
      {503, test::error_body("internal", "lane_b_unavailable"), false},
  };
  const std::string path = "/v1/custom-rfqs/rfq_1/quotes/q1/withdraw";
  for (const auto& c : cases) {
    // The planned answers keep these withdrawals from the market, so neither the ids rfq_1 and q1
    // nor the repeated update id 21 need to make sense to it.
    answer_next("POST", path, c.status, c.body);
    EXPECT_EQ(proven(Withdraw{21, "rfq_1", "q1", 1}), c.proven) << c.status << " " << c.body.dump();
  }
  fault_next("POST", path, "drop_after_apply");
  EXPECT_FALSE(proven(Withdraw{24, "rfq_1", "q1", 1}));
}

// ---- maker reads ----------------------------------------------------------------------------------

TEST_F(GatewayExchangeTest, ReadsMakerQuotePagesOfOneSnapshot) {
  // More offers than one page holds; one of them quoted.
  const auto quoted = offer();
  // With the quoted offer this makes 51, one more than the page limit of 50, so a second page is
  // certain.
  for (int i = 0; i < 50; ++i) offer();
  ASSERT_TRUE(call(gw_->maker_mutate(
      Submit{30, quoted.at("rfq_id"), "3.25", quoted.at("window_ends_at").get<std::int64_t>(), std::nullopt},
      credential())));

  auto first = call(gw_->maker_quotes(credential(), kFirstPage));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(last_path(), "/v1/custom-quotes?limit=50");
  EXPECT_EQ(first->entries.size(), 50u);
  EXPECT_EQ(first->snapshot_expires_at, first->as_of + 60'000);
  ASSERT_TRUE(first->next_cursor.has_value());
  EXPECT_TRUE(std::any_of(first->entries.begin(), first->entries.end(),
                          [](const custom::maker::Entry& e) { return !e.quote.has_value(); }));
  std::size_t seen = first->entries.size();
  // The quoted offer may be on any page, so each page is searched for it and the order of the
  // listing is not assumed.
  std::optional<custom::maker::Quote> ours;
  auto cursor = first->next_cursor;
  for (const auto& e : first->entries) {
    if (e.offer.rfq_id == quoted.at("rfq_id")) ours = e.quote;
  }
  // Follows the cursors until a page has none. The time, the expiry and the totals must repeat
  // those of the first page, which shows that the pages are cut from one snapshot and not read
  // anew.
  while (cursor) {
    auto page = call(gw_->maker_quotes(credential(), cursor));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->as_of, first->as_of);
    EXPECT_EQ(page->snapshot_expires_at, first->snapshot_expires_at);
    EXPECT_EQ(page->totals, first->totals);
    for (const auto& e : page->entries) {
      if (e.offer.rfq_id == quoted.at("rfq_id")) ours = e.quote;
    }
    seen += page->entries.size();
    cursor = page->next_cursor;
  }
  // A lower bound and not an exact count, because the simulator is shared and may still list
  // offers made by other tests.
  EXPECT_GE(seen, 51u);
  EXPECT_GE(first->totals.open_offer_count, 51u);
  ASSERT_TRUE(ours.has_value());
  EXPECT_FALSE(ours->bands.has_value());
  // The premium of 3.25 is 3'250'000 micros, and 32'500 is one percent of that. Comparing in
  // micros avoids any rounding of decimals.
  EXPECT_EQ(ours->maker_fee_usd.micros(), 32'500u);

  // The exchange refuses a cursor it did not give; an expired one too.
  auto made_up = call(gw_->maker_quotes(credential(), "a b/c"));
  EXPECT_EQ(last_path(), "/v1/custom-quotes?limit=50&cursor=a+b%2Fc");
  EXPECT_EQ(made_up.error(), exchange_error(422, PreviewCode::validation, "maker_cursor_invalid"));
  // Moves the exchange's clock by the full life of the snapshot. The gateway's own clock_ stays
  // still, so the expiry is found by the exchange and not locally.
  control("/clock/advance", {{"ms", 60'000}});
  EXPECT_EQ(call(gw_->maker_quotes(credential(), first->next_cursor)).error(),
            exchange_error(409, PreviewCode::conflict, "maker_cursor_expired"));

  // The snapshot window is exactly a minute.
  struct Case {
    json page;
    bool accepted;
  };
  // Expiry less as_of has to be 60'000 exactly: from 1'000, only 61'000 passes, and one
  // millisecond less or more is refused. A page without entries is valid.
  const std::vector<Case> cases = {
      {test::quotes_page(1'000, 61'000), true},
      {test::quotes_page(1'000, 60'999), false},
      {test::quotes_page(1'000, 61'001), false},
      {test::quotes_page(1'000, 61'000, json::array()), true},
  };
  for (const auto& c : cases) {
    answer_next("GET", "/v1/custom-quotes?limit=50", 200, c.page);
    auto page = call(gw_->maker_quotes(credential(), kFirstPage));
    EXPECT_EQ(page.has_value(), c.accepted) << c.page.dump().substr(0, 80);
    if (!page) {
      EXPECT_EQ(page.error().kind, Kind::invalidResponse);
    }
  }
  const auto before = log_end();
  // A cursor of 2049 characters is refused before sending, whereas the short made-up one above
  // went out to the exchange.
  EXPECT_EQ(call(gw_->maker_quotes(credential(), std::string(2049, 'c'))).error().kind, Kind::invalidRequest);
  EXPECT_TRUE(requests_since(before).empty());
}

TEST_F(GatewayExchangeTest, ReadsTheMakersViewOfTheRfqAskedFor) {
  const auto routed = offer();
  const std::string rfq_id = routed.at("rfq_id");
  ASSERT_TRUE(call(gw_->maker_mutate(
      Submit{40, rfq_id, "40", routed.at("window_ends_at").get<std::int64_t>(), std::nullopt}, credential())));
  auto view = call(gw_->maker_rfq(credential(), rfq_id));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->entry.offer.rfq_id, rfq_id);
  ASSERT_TRUE(view->entry.quote.has_value());
  EXPECT_EQ(view->entry.quote->rfq_id, rfq_id);
  EXPECT_EQ(last_path(), "/v1/custom-rfqs/" + rfq_id + "/maker");

  fault_next("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", "wrong_echo");  // another RFQ's entry
  EXPECT_EQ(call(gw_->maker_rfq(credential(), rfq_id)).error(), MakerError::of(Kind::invalidResponse));
  // The offer names the right RFQ and only the quote inside it names another. The answer is
  // refused as a whole, so both ids are checked and not just the outer one.
  auto other_quote = test::entry(rfq_id);
  other_quote["quote"]["rfq_id"] = "zz";
  answer_next("GET", "/v1/custom-rfqs/" + rfq_id + "/maker", 200, json{{"as_of", 5}, {"entry", other_quote}});
  EXPECT_EQ(call(gw_->maker_rfq(credential(), rfq_id)).error(), MakerError::of(Kind::invalidResponse));

  // The same encoding as for the user's own status read, but the maker route reports the refusal
  // as a structured error with its rule and not as text.
  EXPECT_EQ(call(gw_->maker_rfq(credential(), "a/b")).error(),
            exchange_error(404, PreviewCode::not_found, "request_not_found"));
  EXPECT_EQ(last_path(), "/v1/custom-rfqs/a%2Fb/maker");
  const auto before = log_end();
  EXPECT_EQ(call(gw_->maker_rfq(credential(), "..")).error().kind, Kind::invalidRequest);
  EXPECT_EQ(call(gw_->maker_rfq(credential(), std::string(129, 'r'))).error().kind, Kind::invalidRequest);
  EXPECT_TRUE(requests_since(before).empty());
}

TEST_F(GatewayExchangeTest, ReadsSubscriptionPages) {
  // Enough subscriptions for two pages, the newest switched off.
  std::string switched_off;
  // The loop makes exactly one full page, so the second page rests on at least one subscription
  // that the exchange already has. The ids run from 50 to 99, each used once under this key.
  for (std::uint64_t i = 0; i < 50; ++i) {
    // Only the last one, i = 49, is created disabled. Its minimum expiry of 900'000 ms is 15
    // minutes, and its payout limit of "1000" comes back as 1'000'000'000 micros.
    const Subscription s{50 + i, std::nullopt, i != 49, "BTC digitals", {"BTCUSDT"}, false, {BlockKind::digital},
                         900'000, 86'400'000, "1000", 2};
    auto ack = call(gw_->maker_mutate(s, credential()));
    ASSERT_TRUE(ack.has_value() && ack->subscription_id.has_value()) << i;
    if (i == 49) switched_off = *ack->subscription_id;
  }
  auto first = call(gw_->maker_subscriptions(credential(), kFirstPage));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(last_path(), "/v1/custom-subscriptions?limit=50");
  EXPECT_EQ(first->subscriptions.size(), 50u);
  EXPECT_EQ(first->snapshot_expires_at, first->as_of + 60'000);
  ASSERT_TRUE(first->next_cursor.has_value());
  std::vector<custom::maker::Subscription> all = first->subscriptions;
  for (auto cursor = first->next_cursor; cursor;) {
    auto page = call(gw_->maker_subscriptions(credential(), cursor));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(last_path(), "/v1/custom-subscriptions?limit=50&cursor=" + *cursor);
    EXPECT_EQ(page->as_of, first->as_of);
    all.insert(all.end(), page->subscriptions.begin(), page->subscriptions.end());
    cursor = page->next_cursor;
  }
  ASSERT_GE(all.size(), 51u);
  // Searched by the id from the acknowledgment over all pages together, so the test does not
  // depend on where the listing puts the newest one.
  const auto off = std::find_if(all.begin(), all.end(),
                                [&](const custom::maker::Subscription& s) { return s.subscription_id == switched_off; });
  ASSERT_NE(off, all.end());
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->filters.max_payout_usd.micros(), 1'000'000'000u);

  const auto page = [](std::int64_t expires, json subscriptions) {
    return json{{"as_of", 1'000}, {"snapshot_expires_at", expires}, {"next_cursor", nullptr},
                {"subscriptions", std::move(subscriptions)}};
  };
  // One millisecond below the 900'000 that was accepted above. The page around it has a correct
  // snapshot window, so a single bad subscription is enough to have the whole page refused; the
  // other bad page is empty and fails by its window alone.
  auto short_expiry = test::subscription(true);
  short_expiry["filters"]["min_expiry_ms"] = 899'999;
  for (const auto& bad : {page(61'001, json::array()), page(61'000, {short_expiry})}) {
    answer_next("GET", "/v1/custom-subscriptions?limit=50", 200, bad);
    EXPECT_EQ(call(gw_->maker_subscriptions(credential(), kFirstPage)).error().kind, Kind::invalidResponse);
  }
}

TEST_F(GatewayExchangeTest, ReadsTheRiskSnapshotAndItsServerTime) {
  auto fresh = call(gw_->custom_risk(credential()));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(last_path(), "/v1/custom-risk");
  EXPECT_EQ(fresh->risk.snapshot_expires_at, fresh->risk.as_of + 60'000);
  // The exchange's time is as_of plus what has passed on the gateway's clock since the read. Ten
  // seconds here move it by 10'000 ms without another request.
  clock_.advance(10s);
  EXPECT_EQ(fresh->server_now(0).value(), fresh->risk.as_of + 10'000);

  // Snapshots that break the window or the balance rules.
  struct Case {
    json risk;
    bool accepted;
  };
  // The amounts are compared as numbers and not as text: 10.0000000 passes against 10, while
  // 9.999999 does not. The window rule is the one of the listings, here from 1'000'000 to
  // 1'060'000.
  const std::vector<Case> cases = {
      {test::risk(1'000'000, 1'060'000), true},
      {test::risk(1'000'000, 1'059'999), false},
      {test::risk(1'000'000, 1'060'000, "10", "9.999999"), false},
      {test::risk(1'000'000, 1'060'000, "10", "10.0000000"), true},
      {test::risk(1'000'000, 1'060'000, "0", "0", "6", "5"), false},
      {test::risk(1'000'000, 1'060'000, "0.0000001"), false},
  };
  for (const auto& c : cases) {
    answer_next("GET", "/v1/custom-risk", 200, c.risk);
    auto read = call(gw_->custom_risk(credential()));
    EXPECT_EQ(read.has_value(), c.accepted) << c.risk.dump();
    if (!read) {
      EXPECT_EQ(read.error().kind, Kind::invalidResponse);
    }
  }

  // A snapshot whose minute ran out while the exchange answered is stale.
  for (const auto& [elapsed, accepted] : {std::pair{60'000ms, false}, std::pair{59'999ms, true}}) {
    control("/route/next", {{"method", "GET"}, {"path", "/v1/custom-risk"}, {"delay_ms", 300}});
    // The answer is held back for 300 ms of real time and the clock jumps after 100 ms, in the
    // middle of the request. The spawned coroutine first runs when call() drives io_, so it has to
    // be queued before the read starts.
    asio::co_spawn(io_, advance_after(100ms, elapsed), asio::detached);
    auto late = call(gw_->custom_risk(credential()));
    EXPECT_EQ(late.has_value(), accepted) << elapsed.count();
    if (!late) {
      EXPECT_EQ(late.error().kind, Kind::invalidResponse);
    }
  }
}

TEST_F(GatewayExchangeTest, ReadsAndChangesTheMakerSettings) {
  // A route the exchange does not have.
  answer_next("GET", "/v1/custom-maker-settings", 404, "<html>no such route</html>");
  EXPECT_EQ(call(gw_->maker_settings(credential())).error().kind, Kind::unsupportedEndpoint);
  answer_next("PUT", "/v1/custom-maker-settings", 404, "<html>no such route</html>");
  EXPECT_EQ(call(gw_->update_maker_settings(credential(), {5, 40})).error().kind, Kind::unsupportedEndpoint);

  // The limit in force is the smaller of the saved value and the exchange's cap.
  control("/custom/market", {{"cap", 25}});
  const auto before = log_end();
  // Id 5 is still unused at the exchange, because the earlier change met a planned 404. The saved
  // 40 is above the cap of 25, so the acknowledgment shows 25; when the cap is raised to 50 the
  // read below gives 40, so the saved value was not cut down.
  auto changed = call(gw_->update_maker_settings(credential(), {5, 40}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->update_id, 5u);
  EXPECT_EQ(changed->settings.max_live_quotes, 25u);
  const auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at(0).at("method"), "PUT");
  EXPECT_EQ(sent.at(0).at("body"), R"({"update_id":5,"max_live_quotes":40})");
  // The acknowledgment survives being written as JSON and read again, with every field equal.
  EXPECT_EQ(util::json::decode_text<settings::MakerSettingsAck>(util::json::to_text(*changed)).value(), *changed);
  control("/custom/market", {{"cap", 50}});
  EXPECT_EQ(call(gw_->maker_settings(credential()))->max_live_quotes, 40u);
  fault_next("PUT", "/v1/custom-maker-settings", "wrong_echo");
  EXPECT_EQ(call(gw_->update_maker_settings(credential(), {5, 40})).error().kind, Kind::invalidResponse);

  // The market switched off refuses changes and still shows the settings.
  control("/custom/market", {{"mode", "off"}});
  // The refused change to 10 must leave no trace, which the next read shows by still giving 40.
  // Reads are not blocked by the market's mode.
  EXPECT_EQ(call(gw_->update_maker_settings(credential(), {7, 10})).error().kind, Kind::laneBUnavailable);
  EXPECT_EQ(call(gw_->maker_settings(credential()))->max_live_quotes, 40u);
  control("/custom/market", {{"mode", "on"}});
  ASSERT_TRUE(call(gw_->update_maker_settings(credential(), {8, 50})));

  const auto quiet = log_end();
  // A limit of 0, a limit of 101 and an update id of 0 each break one rule while the other field
  // is valid, so each refusal has a single cause.
  for (const settings::MakerSettingsUpdate bad : {settings::MakerSettingsUpdate{1, 0}, {1, 101}, {0, 5}}) {
    EXPECT_EQ(call(gw_->update_maker_settings(credential(), bad)).error().kind, Kind::invalidRequest);
  }
  EXPECT_TRUE(requests_since(quiet).empty());
}

TEST_F(GatewayExchangeTest, WithdrawsEveryQuoteAndChecksTheEcho) {
  const auto routed = offer();
  ASSERT_TRUE(call(gw_->maker_mutate(
      Submit{60, routed.at("rfq_id"), "40", routed.at("window_ends_at").get<std::int64_t>(), std::nullopt},
      credential())));
  const auto before = log_end();
  auto done = call(gw_->withdraw_all(credential(), 9));
  ASSERT_TRUE(done.has_value());
  EXPECT_GE(done->withdrawn_count, 1u);
  const auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at(0).at("path"), "/v1/custom-quotes/withdraw-all");
  EXPECT_EQ(sent.at(0).at("body"), R"({"update_id":9})");
  // By now the quotes are gone, so a real second run would count fewer. The equal count shows that
  // the exchange repeats its stored answer for id 9.
  auto again = call(gw_->withdraw_all(credential(), 9));  // the replay: the same answer
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->withdrawn_count, done->withdrawn_count);

  fault_next("POST", "/v1/custom-quotes/withdraw-all", "wrong_echo");
  EXPECT_EQ(call(gw_->withdraw_all(credential(), 10)).error().kind, Kind::invalidResponse);
  // 404 here is an exchange refusal, not a missing route.
  answer_next("POST", "/v1/custom-quotes/withdraw-all", 404, test::error_body("not_found"));
  EXPECT_EQ(call(gw_->withdraw_all(credential(), 11)).error(),
            exchange_error(404, PreviewCode::not_found, std::nullopt));
  answer_next("POST", "/v1/custom-quotes/withdraw-all", 404, "<html></html>");
  EXPECT_EQ(call(gw_->withdraw_all(credential(), 11)).error().kind, Kind::invalidResponse);
  EXPECT_EQ(call(gw_->withdraw_all(credential(), 0)).error().kind, Kind::invalidRequest);
}

// ---- take side ----------------------------------------------------------------------------------

TEST_F(GatewayExchangeTest, PreviewsAreThrottledLocallyAndTheirErrorsClassified) {
  const auto rfq = own_rfq("preview-1");
  const auto before = log_end();
  for (int i = 0; i < 5; ++i) {
    auto preview = call(gw_->preview(rfq, credential()));
    ASSERT_TRUE(preview.has_value()) << i << " " << util::json::to_text(preview.error());
    EXPECT_EQ(preview->contract.computed.max_payout_usd, "200");
  }
  // Five previews pass at one instant and the sixth is told to wait 200 ms, a fifth of a second.
  // Only five requests are in the log, so the gateway turned the sixth away itself.
  EXPECT_EQ(call(gw_->preview(rfq, credential())).error(), PreviewError(Throttled{200}));
  const auto sent = requests_since(before);
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent.back().at("path"), "/v1/custom-rfqs/preview");

  // Each of the 19 codes comes back as an exchange error; the special pairs as their kinds.
  const std::string path = "/v1/custom-rfqs/preview";
  // The position in this list is cast to PreviewCode below, so the names must stay in the order of
  // the enum. A code added in the wrong place would shift every expectation after it.
  const std::vector<std::string> codes = {
      "rate_limited", "validation", "price_unavailable", "unauthorized", "forbidden", "not_found",
      "conflict", "internal", "key_revoked", "privy_token_expired", "session_expired", "invalid_redirect",
      "invalid_code", "code_expired", "code_replayed", "pkce_mismatch", "insufficient_funds",
      "intent_unclear", "intent_unavailable"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    clock_.advance(1s);
    answer_next("POST", path, 400, test::error_body(codes[i]));
    auto refused = call(gw_->preview(rfq, credential()));
    // The test error body for "validation" carries the rule asset_set when none is given; the
    // other codes here come without a rule.
    const std::optional<PreviewRule> rule =
        codes[i] == "validation" ? std::optional(PreviewRule::asset_set) : std::nullopt;
    EXPECT_EQ(refused.error(), PreviewError(PreviewExchange{400, static_cast<PreviewCode>(i), rule, std::nullopt}))
        << codes[i];
  }
  auto limited = test::error_body("rate_limited");
  limited["retry_after_ms"] = 250;
  struct Case {
    unsigned status;
    json body;
    PreviewError error;
  };
  // The pair of 503 and lane_b_unavailable has its own kind, while the same rule with a 500
  // remains an exchange error. A delay of 250 is passed on as sent, and invite_required is dropped
  // because it is not a rule that previews know.
  const std::vector<Case> cases = {
      {503, test::error_body("internal", "lane_b_unavailable"), LaneBUnavailable{}},
      {500, test::error_body("internal", "lane_b_unavailable"),
       PreviewExchange{500, PreviewCode::internal, PreviewRule::lane_b_unavailable, std::nullopt}},
      {429, limited, PreviewExchange{429, PreviewCode::rate_limited, std::nullopt, 250}},
      {403, test::error_body("forbidden", "invite_required"),
       PreviewExchange{403, PreviewCode::forbidden, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    clock_.advance(1s);
    answer_next("POST", path, c.status, c.body);
    EXPECT_EQ(call(gw_->preview(rfq, credential())).error(), c.error) << util::json::to_text(c.error);
  }
  // The market itself switched off.
  clock_.advance(1s);
  control("/custom/market", {{"mode", "off"}});
  EXPECT_EQ(call(gw_->preview(rfq, credential())).error(), PreviewError(LaneBUnavailable{}));
  control("/custom/market", {{"mode", "on"}});

  const auto quiet = log_end();
  // A cancel has nothing to preview, and a quote window of 5 seconds is too short. Neither reaches
  // the exchange.
  EXPECT_EQ(call(gw_->preview(Cancel{1, "r"}, credential())).error(), PreviewError(InvalidRequest{}));
  auto bad = rfq;
  bad.quote_window_s = 5;
  EXPECT_EQ(call(gw_->preview(bad, credential())).error(), PreviewError(InvalidRequest{}));
  EXPECT_TRUE(requests_since(quiet).empty());
}

TEST_F(GatewayExchangeTest, IntentsCheckTheirTextAndFollowTheExchangesDelay) {
  std::string emoji;
  // Each of these characters takes four bytes in UTF-8, so the text is 1120 bytes long but counts
  // as 280. Adding one letter makes 281 and is refused, which shows that the limit goes by
  // characters and not by bytes.
  for (int i = 0; i < 280; ++i) emoji += "\U0001F600";
  auto before = log_end();
  // The longest text is sent whole; the market finds no request in it.
  EXPECT_EQ(call(gw_->intent(emoji, credential())).error(), intent::IntentError(intent::Clarification{}));
  EXPECT_EQ(json::parse(requests_since(before).at(0).at("body").get<std::string>())["text"], emoji);
  // Too long, empty, and blank. The blank one includes the ideographic space U+3000, so the check
  // covers more than ASCII whitespace. The refusals are local and use up no turn at the exchange.
  for (const std::string& bad : {emoji + "a", std::string(), std::string(" \t\n\r \u3000")}) {
    EXPECT_EQ(call(gw_->intent(bad, credential())).error(), intent::IntentError(InvalidRequest{}));
  }
  // The first intent was sent at the clock's present time and the next may go six seconds later,
  // so the clock has to move before a valid text gets through.
  clock_.advance(6s);
  ASSERT_TRUE(call(gw_->intent("  buy btc  ", credential())).has_value());
  auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 2u);
  // The text goes out with its outer spaces. Blankness is checked without altering what the user
  // wrote.
  EXPECT_EQ(sent.back().at("body"), R"({"text":"  buy btc  "})");
  EXPECT_EQ(sent.back().at("path"), "/v1/custom-rfqs/intent");

  const std::string path = "/v1/custom-rfqs/intent";
  auto zero = test::error_body("rate_limited");
  zero["retry_after_ms"] = 0;
  struct Case {
    unsigned status;
    json body;
    intent::IntentError error;
  };
  // A rate_limited 429 without a delay becomes a wait of 6000 ms, and a delay of 0 is raised to 1
  // so that a throttle does not ask for no wait at all. The status alone does not decide: a 429
  // with the code validation is an ordinary exchange error.
  const std::vector<Case> cases = {
      {429, test::error_body("rate_limited"), Throttled{6000}},
      {429, zero, Throttled{1}},
      {429, test::error_body("validation"), intent::Exchange{429, PreviewCode::validation, PreviewRule::asset_set}},
      {422, test::error_body("validation", "asset_set"),
       intent::Exchange{422, PreviewCode::validation, PreviewRule::asset_set}},
      {422, test::error_body("intent_unclear"), intent::Clarification{}},
      {503, test::error_body("intent_unavailable"), intent::IntentUnavailable{}},
      {503, test::error_body("internal", "lane_b_unavailable"), LaneBUnavailable{}},
  };
  for (const auto& c : cases) {
    // Six seconds cover both the spacing between intents and the longest wait set by the cases,
    // the 6000 ms of the first, so each planned answer is reached.
    clock_.advance(6s);
    answer_next("POST", path, c.status, c.body);
    EXPECT_EQ(call(gw_->intent("buy btc", credential())).error(), c.error) << util::json::to_text(c.error);
  }
  // After a 429 without a delay, the next intent waits six seconds here, without a request.
  clock_.advance(6s);
  answer_next("POST", path, 429, test::error_body("rate_limited"));
  ASSERT_FALSE(call(gw_->intent("buy btc", credential())).has_value());
  before = log_end();
  // Five of the six seconds have passed, so 1000 ms remain. The unchanged log shows that the wait
  // is kept by the gateway.
  clock_.advance(5s);
  EXPECT_EQ(call(gw_->intent("buy btc", credential())).error(), intent::IntentError(Throttled{1000}));
  EXPECT_TRUE(requests_since(before).empty());
}

TEST_F(GatewayExchangeTest, CreatesAnRfqAndConfirmsItByItsIds) {
  using create::CreateError;
  // Acknowledged: the request is read back by the acknowledged id.
  auto before = log_end();
  // An acknowledgment names the new request but does not show it, so create reads its status next:
  // a POST followed by a GET on the acknowledged id.
  auto confirmed = call(gw_->create(own_rfq("create-1"), credential()));
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->client_rfq_id, "create-1");
  auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.at(0).at("path"), "/v1/custom-rfqs");
  EXPECT_EQ(sent.at(1).at("path"), "/v1/custom-rfqs/" + confirmed->rfq_id);

  // Answered by the new request itself: nothing more is read.
  control("/custom/market", {{"create_answer", "status"}});
  before = log_end();
  auto direct = call(gw_->create(own_rfq("create-2"), credential()));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->client_rfq_id, "create-2");
  EXPECT_EQ(requests_since(before).size(), 1u);
  // A status naming another client id is a mismatch, and nothing is read.
  auto status = fixtures::load("ws_custom_rfq_status_open");
  // The fixture is a valid open status apart from this field, so the mismatch rests on the client
  // id. The single request in the log shows that the gateway does not go on to look the stranger's
  // request up.
  status["client_rfq_id"] = "someone-else";
  answer_next("POST", "/v1/custom-rfqs", 201, status);
  before = log_end();
  EXPECT_EQ(call(gw_->create(own_rfq("create-3"), credential())).error().kind, CreateError::Kind::StatusMismatch);
  EXPECT_EQ(requests_since(before).size(), 1u);
  // The cases below rely on acknowledgments, so the answer form is put back here and not left to
  // the destructor.
  control("/custom/market", {{"create_answer", "ack"}});

  // The market's refusals: an error acknowledgment by its rules, an HTTP refusal.
  auto too_close = own_rfq("create-4");
  // About ten minutes out, against the hour that own_rfq gives. The market answers with an error
  // acknowledgment, which comes back whole in the refusal so that its details are kept.
  too_close.structure.expiry = (now() + 10 * 60'000) / 60'000 * 60'000;
  auto refused = call(gw_->create(too_close, credential()));
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind, CreateError::Kind::Refused);
  EXPECT_TRUE(refused.error().refusal->error.has_value());
  const auto answered = own_rfq("create-5");
  // The update id is copied from the request so that the acknowledgment matches it. With another
  // id the result would be a status mismatch and not a refusal.
  answer_next("POST", "/v1/custom-rfqs", 200, ack_json(answered.update_id, "custom_rfq", "error"));
  auto scripted = call(gw_->create(answered, credential()));
  ASSERT_EQ(scripted.error().kind, CreateError::Kind::Refused);
  EXPECT_EQ(scripted.error().refusal->error->rule, "quote_version");
  // A 4xx in the exchange's error form is a refusal: nothing was created. Its rule is kept only
  // when it is one of the reason rules; any other 4xx leaves the outcome unknown.
  struct Refusal {
    unsigned status;
    json body;
    CreateError::Kind kind;
    std::optional<std::string> rule;
  };
  auto odd_rule = test::error_body("conflict");
  odd_rule["rule"] = "no_such_rule";
  // Declined says that nothing was created, Unavailable that this is not known. The 422 without a
  // code is not in the exchange's error form and so counts as unknown, like the 500. The unlisted
  // rule does not weaken its 409; it is merely left out.
  const std::vector<Refusal> refusals = {
      {422, test::error_body("validation", "asset_set"), CreateError::Kind::Declined, "asset_set"},
      {409, odd_rule, CreateError::Kind::Declined, std::nullopt},
      {403, test::error_body("forbidden"), CreateError::Kind::Declined, std::nullopt},
      {422, json{{"detail", "no code"}}, CreateError::Kind::Unavailable, std::nullopt},
      {500, test::error_body("internal"), CreateError::Kind::Unavailable, std::nullopt},
  };
  for (const auto& r : refusals) {
    answer_next("POST", "/v1/custom-rfqs", r.status, r.body);
    const auto error = call(gw_->create(own_rfq("create-6"), credential())).error();
    EXPECT_EQ(error.kind, r.kind) << r.body.dump();
    EXPECT_EQ(error.rule, r.rule) << r.body.dump();
  }
  // An acknowledgment of another update id.
  fault_next("POST", "/v1/custom-rfqs", "wrong_echo");
  EXPECT_EQ(call(gw_->create(own_rfq("create-7"), credential())).error().kind, CreateError::Kind::StatusMismatch);

  // Nothing listens at the gateway's port: the request never left.
  GatewayOptions nowhere;
  nowhere.http.use_proxy = false;
  auto closed = Gateway::make("http://127.0.0.1:1/v1", std::move(nowhere)).value();
  // A refused connection is kept apart from Unavailable: no byte of the request was delivered, so
  // the exchange cannot have created anything.
  EXPECT_EQ(call(closed->create(own_rfq("create-9"), credential())).error().kind, CreateError::Kind::Unsent);

  auto bad = own_rfq("create-8");
  // One second above ten minutes. It is refused locally, like the window of 5 seconds in the
  // preview test.
  bad.quote_window_s = 601;
  before = log_end();
  EXPECT_EQ(call(gw_->create(bad, credential())).error().kind, CreateError::Kind::InvalidRequest);
  EXPECT_TRUE(requests_since(before).empty());
}

TEST_F(GatewayExchangeTest, ListsTheUsersRequestsPageByPage) {
  const auto rfq_id = create_own("list-1");
  auto page = call(gw_->requests(kFirstPage, credential()));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(last_path(), "/v1/custom-rfqs?limit=50");
  EXPECT_FALSE(page->next_cursor.has_value());
  ASSERT_FALSE(page->requests.empty());
  EXPECT_EQ(page->requests.front().rfq_id, rfq_id);  // the newest first
  // The ampersand is encoded as %26, so it cannot end the cursor and begin another parameter; the
  // space becomes a plus sign. The exchange gets the cursor as one value and refuses it.
  EXPECT_EQ(call(gw_->requests("c 1&2", credential())).error(), "Custom request failed (HTTP 422)");
  EXPECT_EQ(last_path(), "/v1/custom-rfqs?limit=50&cursor=c+1%262");
  const auto before = log_end();
  // An empty cursor is an invalid value and not a request for the first page, which is asked for
  // by giving no cursor.
  EXPECT_EQ(call(gw_->requests(std::string(), credential())).error(), "Exchange sent an invalid custom message");
  EXPECT_TRUE(requests_since(before).empty());
}

}  // namespace
}  // namespace exchange::custom::gateway
