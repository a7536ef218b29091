// The custom market gateway against the simulated exchange over real sockets: the maker's reads and
// mutations, the take side's preview, create, accept and reads, and the exchange's refusals and
// faults as the gateway classifies them. The simulator runs as a child process on free ports, one for
// the suite; the tests script it through its control port.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/custom/gateway/gateway.hpp"
#include "exchange/custom/structure.hpp"
#include "keychain/device_key.hpp"
#include "platform/http/client.hpp"
#include "util/json/json.hpp"
#include "sim_exchange/simulator.hpp"

namespace exchange::custom::gateway {
namespace {

namespace asio = boost::asio;
using sim_test::run;
using sim_test::Simulator;
using maker::MakerError;
using Kind = MakerError::Kind;

// One scenario: a gateway, a device key of the simulated account and the control port. The
// simulator is the suite's; a scenario leaves the market on, with its rival and its default limit.
struct Peer {
  asio::io_context io;
  Simulator& sim;
  std::shared_ptr<platform::http::Client> http;
  std::shared_ptr<Gateway> gateway;
  keychain::DeviceKey key;

  // Order matters here: control() sends through http, so the client must exist before the key is
  // requested, and run() drives io until that answer is in. Both clients bypass any proxy, so
  // requests go straight to the simulator process. run() restarts io for each task, which lets one
  // context serve the constructor, the scenario and the destructor.
  explicit Peer(Simulator& simulator) : sim(simulator) {
    platform::http::ClientOptions options;
    options.use_proxy = false;
    http = platform::http::Client::create(options).value();
    GatewayOptions gateway_options;
    gateway_options.http.use_proxy = false;
    gateway = Gateway::make(sim.http(), gateway_options).value();
    const auto made = run(io, control("/keys/create", R"({"name":"Gateway test"})"));
    key = keychain::DeviceKey{made.at("key").at("id").get<std::string>(), made.at("account_id").get<std::string>(),
                              util::SecretBuffer(made.at("api_key").get<std::string>())};
  }

  // The members are still alive while this body runs, so the control port can be called once more.
  // Exceptions are caught and reported as a test failure because one leaving a destructor would
  // end the whole test program. Only the market mode and the rival are put back; a scenario that
  // changes the quote limit has to restore it itself.
  ~Peer() {
    try {
      run(io, control("/custom/market", R"({"mode":"on","rival":true})"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the market was not restored: " << e.what();
    }
  }

  Credential credential() const { return Credential(key); }

  // The body is JSON text: g++ 12 cannot keep an initializer list alive across a suspension, nor
  // take default arguments of a coroutine.
  asio::awaitable<nlohmann::json> control(std::string path, std::string body = "{}",
                                          platform::http::Method method = platform::http::Method::post) {
    // This is a plain function, so it may carry the default arguments. The strings are moved into
    // the by-value parameters of send_control, whose coroutine frame keeps them alive across its
    // suspensions.
    return send_control(std::move(path), std::move(body), method);
  }

  // For a GET the body argument is dropped. A failed send, an unreadable body or text that is not
  // JSON throws, and the exception travels through the awaiting coroutine to future.get() in
  // run().
  asio::awaitable<nlohmann::json> send_control(std::string path, std::string body, platform::http::Method method) {
    platform::http::Request request(method, sim.control_url() + path);
    if (method != platform::http::Method::get) request.set_body(std::move(body), "application/json");
    auto response = co_await http->send(std::move(request));
    if (!response) throw std::runtime_error(response.error());
    auto text = co_await response->read_body(1 << 24);
    if (!text) throw std::runtime_error("control answer unreadable");
    co_return nlohmann::json::parse(*text);
  }

  asio::awaitable<std::int64_t> now() {
    auto status = co_await control("/status", "", platform::http::Method::get);
    co_return status.at("now").get<std::int64_t>();
  }

  // A simulated requester's RFQ routed to the demo subscription: a BTC digital 20 minutes out.
  asio::awaitable<nlohmann::json> offer() {
    // Times are taken from the simulator's clock and not the local one, because /clock/advance can
    // move it ahead for the rest of the suite.
    const std::int64_t at = co_await now();
    // Integer division cuts to a whole minute and one minute is added, so the expiry lies more
    // than 20 and at most 21 minutes ahead. With at = 90,000 the sum is 1,290,000, which is cut to
    // 1,260,000 and raised to 1,320,000, that is 20.5 minutes after at.
    const std::int64_t expiry = (at + 20 * 60'000) / 60'000 * 60'000 + 60'000;
    nlohmann::json body = nlohmann::json::object();
    body["structure"] = structure(expiry);
    body["side"] = "buy";
    body["window_s"] = 30;
    auto made = co_await control("/custom/offer", body.dump());
    co_return made.at("offer");
  }

  // Static, so that requester_life can build the same contract without an offer. Size 2 with a
  // payout of 100 gives the maximum payout of 200 checked there; the expiry is the one part that
  // varies.
  static nlohmann::json structure(std::int64_t expiry) {
    auto value = nlohmann::json::parse(R"({"version":"structure/v1","size":"2",
        "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
        "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"60000",
                          "payout_usd":"100"}]}})");
    value["expiry"] = expiry;
    return value;
  }
};

// An empty cursor asks for the first page. At namespace scope it outlives every suspended call
// that refers to it.
const std::optional<std::string> kGatewayFirstPage;

// One simulator for the suite.
class GatewayAgainstSimulator : public ::testing::Test {
 protected:
  // The process starts before the first test and ends after the last, so quotes, requests and
  // clock shifts of one scenario are still there in the next. Checks therefore compare with a
  // count read at the start or look for their own rfq_id.
  static void SetUpTestSuite() { sim_ = new Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static inline Simulator* sim_ = nullptr;
};

// An error without a rule compares unequal to the filled optional, so it yields false and nothing
// is dereferenced.
bool refused(const MakerError& error, std::uint16_t status, const char* rule) {
  return error.kind == Kind::exchange && error.status == status && error.rule == std::optional<std::string>(rule);
}

asio::awaitable<void> maker_reads_and_mutations(Peer& peer) {
  auto& gw = *peer.gateway;
  auto settings = co_await gw.maker_settings(peer.credential());
  EXPECT_TRUE(settings.has_value() && settings->max_live_quotes == 50);
  // A coroutine cannot use the ASSERT macros, which contain a plain return. Checks are EXPECT, and
  // co_return stops the scenario where later steps need the value.
  if (!settings) co_return;
  const std::uint64_t live = settings->current_live_quotes;  // quotes of earlier scenarios
  const auto offer = co_await peer.offer();
  const std::string rfq_id = offer.at("rfq_id");
  const std::int64_t window_end = offer.at("window_ends_at");

  // Every argument of a gateway call is a named value of the parameter's own type: g++ 12 mishandles
  // converted temporaries in a suspending call.
  const Command submit = Submit{1, rfq_id, "40", window_end, std::nullopt};
  // The leading number identifies the command. Sending number 1 again with the same body must
  // return an equal acknowledgement, number 1 with premium 41 is a conflict, and the fresh number
  // 2 gets past that check but meets the quote already standing on this RFQ. The other scenarios
  // use 7, 8 and 11 to 13, so numbers do not collide between scenarios on the shared simulator.
  auto ack = co_await gw.maker_mutate(submit, peer.credential());
  EXPECT_TRUE(ack.has_value() && ack->status == "accepted" && ack->version == std::optional<std::uint64_t>(1));
  auto replay = co_await gw.maker_mutate(submit, peer.credential());
  EXPECT_TRUE(replay.has_value() && ack.has_value() && *replay == *ack);
  const Command other_body = Submit{1, rfq_id, "41", window_end, std::nullopt};
  auto conflict = co_await gw.maker_mutate(other_body, peer.credential());
  EXPECT_TRUE(!conflict.has_value() && refused(conflict.error(), 409, "idempotency_conflict"));
  const Command second = Submit{2, rfq_id, "41", window_end, std::nullopt};
  auto exists = co_await gw.maker_mutate(second, peer.credential());
  EXPECT_TRUE(!exists.has_value() && refused(exists.error(), 409, "quote_exists"));
  const std::string nope = "nope";
  auto unknown = co_await gw.maker_rfq(peer.credential(), nope);
  EXPECT_TRUE(!unknown.has_value() && refused(unknown.error(), 404, "request_not_found"));

  // Of the submits above only the first created a quote, so the total is the starting count plus
  // one: a replay or a refusal that counted would show here.
  auto page = co_await gw.maker_quotes(peer.credential(), kGatewayFirstPage);
  EXPECT_TRUE(page.has_value() && page->totals.live_quote_count == live + 1 &&
              std::any_of(page->entries.begin(), page->entries.end(),
                          [&](const custom::maker::Entry& e) { return e.offer.rfq_id == rfq_id && e.quote; }));
  auto view = co_await gw.maker_rfq(peer.credential(), rfq_id);
  // The offer was made with side "buy", so the maker's quote on it stands on the opposite side.
  EXPECT_TRUE(view.has_value() && view->entry.quote.has_value() && view->entry.quote->side == Side::sell);
  auto risk = co_await gw.custom_risk(peer.credential());
  EXPECT_TRUE(risk.has_value() && risk->risk.live_quote_count == live + 1);
  auto subscriptions = co_await gw.maker_subscriptions(peer.credential(), kGatewayFirstPage);
  EXPECT_TRUE(subscriptions.has_value() && !subscriptions->subscriptions.empty());

  // Number 3 sets the limit to 1. The withdrawal that follows must still count live + 1 quotes, so
  // lowering the limit below the current count leaves standing quotes alone: with two earlier
  // quotes, three are withdrawn.
  const settings::MakerSettingsUpdate lower{3, 1};
  auto lowered = co_await gw.update_maker_settings(peer.credential(), lower);
  EXPECT_TRUE(lowered.has_value() && lowered->settings.max_live_quotes == 1);
  auto withdrawn = co_await gw.withdraw_all(peer.credential(), 4);
  EXPECT_TRUE(withdrawn.has_value() && withdrawn->withdrawn_count == live + 1);

  // With the market off, reading quotes fails with its own kind while the settings stay readable.
  // The market is switched on again before the limit is restored to 50, which later scenarios
  // quote under.
  co_await peer.control("/custom/market", R"({"mode":"off"})");
  auto off = co_await gw.maker_quotes(peer.credential(), kGatewayFirstPage);
  EXPECT_TRUE(!off.has_value() && off.error().kind == Kind::laneBUnavailable);
  auto still = co_await gw.maker_settings(peer.credential());
  EXPECT_TRUE(still.has_value());
  co_await peer.control("/custom/market", R"({"mode":"on"})");
  const settings::MakerSettingsUpdate restore{5, 50};
  auto restored = co_await gw.update_maker_settings(peer.credential(), restore);
  EXPECT_TRUE(restored.has_value() && restored->settings.max_live_quotes == 50);
}

TEST_F(GatewayAgainstSimulator, MakerReadsAndMutationsAreConfirmedAndReplayed) {
  Peer peer(*sim_);
  // run() returns only when the coroutine has finished, so the reference to peer stays valid
  // throughout. An exception from the scenario is rethrown here, and peer's destructor still
  // restores the market.
  run(peer.io, maker_reads_and_mutations(peer));
}

asio::awaitable<void> faults_as_their_kinds(Peer& peer) {
  auto& gw = *peer.gateway;
  const auto offer = co_await peer.offer();
  const std::string rfq_id = offer.at("rfq_id");
  const Command submit = Submit{7, rfq_id, "40", offer.at("window_ends_at").get<std::int64_t>(), std::nullopt};
  // The scripted fault hits one matching request: the first submit loses its answer and is
  // reported as unavailable, which leaves its outcome open. Repeating the identical command,
  // number included, is then accepted instead of being refused with quote_exists.
  co_await peer.control("/route/next", R"({"method":"POST","path":"/v1/custom-rfqs/)" + rfq_id +
                                           R"(/quotes","mode":"drop_after_apply"})");
  auto dropped = co_await gw.maker_mutate(submit, peer.credential());
  EXPECT_TRUE(!dropped.has_value() && dropped.error().kind == Kind::unavailable);
  auto settled = co_await gw.maker_mutate(submit, peer.credential());  // the replay settles it
  EXPECT_TRUE(settled.has_value() && settled->status == "accepted");

  // Here an answer does arrive but is rejected by the gateway, so the kind is invalidResponse and
  // not unavailable.
  co_await peer.control("/route/next", R"({"method":"POST","path":"/v1/custom-quotes/withdraw-all",
                                           "mode":"wrong_echo"})");
  auto echo = co_await gw.withdraw_all(peer.credential(), 8);
  EXPECT_TRUE(!echo.has_value() && echo.error().kind == Kind::invalidResponse);
  // A bad page fails as a whole; the gateway does not return the remaining entries.
  co_await peer.control("/custom/pages", R"({"kind":"expiry"})");
  auto page = co_await gw.maker_quotes(peer.credential(), kGatewayFirstPage);
  EXPECT_TRUE(!page.has_value() && page.error().kind == Kind::invalidResponse);
  // A 404 with the code not_found means the endpoint is unsupported, whereas the 404 with the rule
  // request_not_found in maker_reads_and_mutations is an ordinary refusal of kind exchange.
  co_await peer.control("/route/next", R"({"method":"GET","path":"/v1/custom-maker-settings","status":404,
                                           "body":{"code":"not_found","detail":"No."}})");
  auto missing = co_await gw.maker_settings(peer.credential());
  EXPECT_TRUE(!missing.has_value() && missing.error().kind == Kind::unsupportedEndpoint);
  co_await peer.control("/route/next", R"({"method":"GET","path":"/v1/custom-risk","mode":"oversized"})");
  auto large = co_await gw.custom_risk(peer.credential());
  EXPECT_TRUE(!large.has_value() && large.error().kind == Kind::invalidResponse);
}

TEST_F(GatewayAgainstSimulator, FaultsOfTheExchangeReachTheMakerAsTheirKinds) {
  Peer peer(*sim_);
  run(peer.io, faults_as_their_kinds(peer));
}

asio::awaitable<void> requester_life(Peer& peer) {
  auto& gw = *peer.gateway;
  // The rival is turned off so that the quote to accept is the one placed below through the
  // control port.
  co_await peer.control("/custom/market", R"({"rival":false})");
  const std::int64_t at = co_await peer.now();
  // Cut to the whole minute without adding one, so the expiry is more than 59 and at most 60
  // minutes ahead: at = 90,000 gives 3,660,000, which is 59.5 minutes later.
  const auto structure =
      util::json::decode<Structure>(Peer::structure((at + 60 * 60'000) / 60'000 * 60'000)).value();
  const Command rfq = Rfq{11, "gateway-1", "compete", structure, Side::buy, 120, std::nullopt};
  // Preview and create take the same command, number 11 included, so a preview must not use the
  // number up.
  auto preview = co_await gw.preview(rfq, peer.credential());
  EXPECT_TRUE(preview.has_value() && preview->contract.computed.max_payout_usd == "200");
  auto created = co_await gw.create(rfq, peer.credential());
  EXPECT_TRUE(created.has_value() && created->status == RequestStatus::open);
  if (!created) co_return;
  const std::string rfq_id = created->rfq_id;
  // dump() puts the quotation marks around the id and escapes it, so the joined text stays valid
  // JSON.
  auto quote = co_await peer.control("/custom/rival/quote", R"({"premium_usd":"55","rfq_id":)" +
                                                               nlohmann::json(rfq_id).dump() + "}");
  const Command accept = Accept{12, rfq_id, quote.at("quote_id"), 1};
  auto accepted = co_await gw.mutate(accept, peer.credential());
  EXPECT_TRUE(accepted.has_value() && accepted->status == "accepted");
  // Acceptance and fill are separate states. The request is read before the clock moves to see the
  // first, then a second is added on the simulator's clock to reach the fill.
  auto pending = co_await gw.request(rfq_id, peer.credential());
  EXPECT_TRUE(pending.has_value() && pending->status == RequestStatus::accepted);
  co_await peer.control("/clock/advance", R"({"ms":1000})");
  auto filled = co_await gw.request(rfq_id, peer.credential());
  EXPECT_TRUE(filled.has_value() && filled->status == RequestStatus::filled && filled->fill.has_value());
  const Command cancel = Cancel{13, rfq_id};
  // This refusal arrives as a value with status "error" and the rule inside, unlike those of
  // maker_mutate above, which come back as the error side of the result.
  auto late = co_await gw.mutate(cancel, peer.credential());
  EXPECT_TRUE(late.has_value() && late->status == "error" && late->error.has_value() &&
              late->error->rule == "request_closed");
  auto page = co_await gw.requests(kGatewayFirstPage, peer.credential());
  EXPECT_TRUE(page.has_value() && !page->next_cursor.has_value() &&
              std::any_of(page->requests.begin(), page->requests.end(),
                          [&](const RfqStatus& r) { return r.rfq_id == rfq_id; }));
  // The test asks for at least one candidate and does not fix which contracts the text is turned
  // into.
  const std::string view = "Buy BTC above 70000 in 2h";
  auto described = co_await gw.intent(view, peer.credential());
  EXPECT_TRUE(described.has_value() && !described->candidates.empty());
}

TEST_F(GatewayAgainstSimulator, RequesterPreviewsCreatesAcceptsAndReadsItsRequests) {
  Peer peer(*sim_);
  run(peer.io, requester_life(peer));
}

}  // namespace
}  // namespace exchange::custom::gateway
