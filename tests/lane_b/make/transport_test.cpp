// The Make transport against the simulated exchange over real sockets: the binding check before
// anything is sent, copies and the shared active flag, the refusals it reports, closures of RFQs it
// reads, and the withdraw-all that tries the socket first.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <optional>

#include "exchange/exchange_client.hpp"
#include "lane_b/make/transport/bearer.hpp"
#include "lane_b/support/make_exchange.hpp"

namespace lane_b::make::transport {
namespace {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using Kind = MakerError::Kind;
using nlohmann::json;

// Each test gets its own simulated exchange, one device key and one Bearer bound to the generation
// the exchange starts with. Tests that need another binding copy this Bearer.
class TransportTest : public ::testing::Test {
 protected:
  // Declaration order matters: key comes from sim and bearer from both. Members are destroyed in
  // reverse, so the fixture lets go of its bearer before the exchange goes away.
  lane_b_test::MakeExchange sim;
  keychain::DeviceKey key = sim.create_key();
  std::shared_ptr<Bearer> bearer = sim.bearer(key);

  // An asio::awaitable does nothing until it is awaited or spawned, so the request starts inside
  // sim.run, and its value or error comes back as a plain Result.
  template <typename T>
  Result<T> call(asio::awaitable<Result<T>> task) {
    return sim.run(std::move(task));
  }
  // Completes the caller's answer with the request it is meant for. Callers give the path without
  // "/v1" but with the query string, and plan again before each call, even for the same path.
  void plan(const std::string& method, const std::string& path, json plan) {
    plan["method"] = method;
    plan["path"] = "/v1" + path;
    sim.control("/route/next", plan);
  }
};

TEST_F(TransportTest, NothingLeavesOnceTheBindingMovedAndACopyServesTheNewGeneration) {
  ASSERT_TRUE(call(bearer->risk()).has_value());
  sim.generation.send(2);
  // Taken after the successful risk read, so that read is not counted. An empty list from this
  // mark on proves the three calls failed locally and were not refused by the exchange.
  const auto before = sim.last_request();
  EXPECT_FALSE(bearer->current());
  EXPECT_EQ(call(bearer->risk()).error().kind, Kind::unavailable);
  EXPECT_EQ(call(bearer->mutate(custom::gateway::Withdraw{5, "rfq_x", "q_x", 1})).error().kind, Kind::unavailable);
  EXPECT_EQ(call(bearer->withdraw_all(6)).error().kind, Kind::unavailable);
  EXPECT_TRUE(sim.requests(before).empty());

  sim.generation.send(2);  // the same value again is still a new version
  EXPECT_FALSE(bearer->current());
  // The copy binds to the version current at this moment, so it works while its source, made two
  // sends ago, stays stale.
  auto copy = std::make_shared<Bearer>(Bearer::recovery(*bearer));
  EXPECT_TRUE(copy->current());
  EXPECT_TRUE(call(copy->risk()).has_value());

  // The generation has not moved since copy was made, so only the shared flag can stop these two.
  // Even later, copied after the deactivation, starts out inactive.
  EXPECT_TRUE(copy->deactivate());
  auto later = Bearer::recovery(*copy);
  EXPECT_FALSE(copy->current());
  EXPECT_FALSE(later.current());
  const auto after = sim.last_request();
  EXPECT_EQ(call(later.risk()).error().kind, Kind::unavailable);
  EXPECT_TRUE(sim.requests(after).empty());
}

TEST_F(TransportTest, ReportsTheExchangesRefusalsAndRefusesBadRequestsUnsent) {
  using custom::gateway::PreviewCode;
  // The same 404 body gives two results: on the settings path it means the endpoint is
  // unsupported, on the quotes path below it stays an exchange error with its status and code.
  plan("GET", "/custom-maker-settings", {{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "No."}}}});
  EXPECT_EQ(call(bearer->maker_settings()).error().kind, Kind::unsupportedEndpoint);
  // quotes gets no cursor here, yet the planned path has limit=50: the transport adds the page
  // size itself.
  plan("GET", "/custom-quotes?limit=50", {{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "No."}}}});
  EXPECT_EQ(call(bearer->quotes(std::nullopt)).error(), (MakerError{Kind::exchange, 404, PreviewCode::not_found, {}}));
  plan("GET", "/custom-risk", {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "Off."}, {"rule", "lane_b_unavailable"}}}});
  EXPECT_EQ(call(bearer->risk()).error().kind, Kind::laneBUnavailable);
  // Status and code equal those of the plan before; only the rule differs. An unmapped rule falls
  // back to the plain exchange error.
  plan("GET", "/custom-risk", {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "Off."}, {"rule", "custom_rfqs_required"}}}});
  EXPECT_EQ(call(bearer->risk()).error(), (MakerError{Kind::exchange, 503, PreviewCode::internal, {}}));
  // A refusal whose body cannot be read as an error object is reported as invalidResponse, so the
  // 409 does not come through as an exchange error.
  plan("GET", "/custom-risk", {{"status", 409}, {"body", "{not json"}});
  EXPECT_EQ(call(bearer->risk()).error().kind, Kind::invalidResponse);
  plan("GET", "/custom-risk", {{"mode", "oversized"}});
  EXPECT_EQ(call(bearer->risk()).error().kind, Kind::invalidResponse);

  const auto before = sim.last_request();
  // An RFQ id becomes part of the URL path, where ".." would name the parent segment.
  EXPECT_EQ(call(bearer->rfq("..")).error().kind, Kind::invalidRequest);
  EXPECT_EQ(call(bearer->quotes(std::string(2049, 'c'))).error().kind, Kind::invalidRequest);
  EXPECT_EQ(call(bearer->subscriptions(std::string("a\nb"))).error().kind, Kind::invalidRequest);
  // Withdraw-all has its own method, which tries the socket first; mutate refuses the message.
  EXPECT_EQ(call(bearer->mutate(custom::maker::WithdrawAll{9})).error().kind, Kind::invalidRequest);
  EXPECT_TRUE(sim.requests(before).empty());
}

TEST_F(TransportTest, AClosedRfqReadSendsOneClosureRecordPerRead) {
  const auto rfq_id = sim.offer(30);
  auto [sender, receiver] = closure_channel();
  auto watching = std::make_shared<Bearer>(Bearer::with_closures(Bearer::recovery(*bearer), sender));
  ASSERT_TRUE(call(watching->rfq(rfq_id)).has_value());
  EXPECT_FALSE(receiver.try_receive().has_value());  // still open

  // The window is 30 s and the clock moves 31'000 ms, so the next read finds the RFQ one second
  // past its end.
  sim.control("/clock/advance", {{"ms", 31'000}});
  auto read = call(watching->rfq(rfq_id));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entry.status, custom::RequestStatus::expired);
  auto closed = receiver.try_receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (custom::Closed{rfq_id, custom::RequestStatus::expired, read->entry.reason, read->as_of}));
  EXPECT_FALSE(receiver.try_receive().has_value());
  // The transport does not remember what it reported: a second read of the same closed RFQ sends a
  // second record, so receivers have to cope with duplicates.
  ASSERT_TRUE(call(watching->rfq(rfq_id)).has_value());
  EXPECT_TRUE(receiver.try_receive().has_value());

  { auto gone = std::move(receiver); }
  EXPECT_TRUE(call(watching->rfq(rfq_id)).has_value());  // a closed channel changes nothing
}

// The socket side of a withdraw-all as the test plans it.
class Socket final : public exchange::ExchangeClient {
 public:
  // answers acknowledges the id it was given, otherId lets the exchange apply the withdrawal but
  // acknowledges a wrong id, and fails returns before anything reaches the exchange.
  enum class Mode { answers, otherId, fails };
  Socket(Mode mode, lane_b_test::MakeExchange& sim, const keychain::DeviceKey& key)
      : mode_(mode), sim_(sim), key_(key) {}
  int calls = 0;

  asio::awaitable<util::Result<custom::maker::WithdrawAllAck>> withdraw_custom_quotes(std::uint64_t id) override {
    ++calls;
    if (mode_ == Mode::fails) co_return util::fail("Maker socket unavailable");
    // The exchange receives it (the same id space as HTTP); the answer carries another id.
    auto ack = co_await sim_.gateway->withdraw_all(custom::gateway::Credential(key_), id);
    if (!ack) co_return util::fail("no answer");
    // For id 32 the caller sees 33, an acknowledgement it must not accept as its own.
    if (mode_ == Mode::otherId) ++ack->update_id;
    co_return *ack;
  }
  // The calls this test does not need return a failure, so an unexpected use cannot pass for
  // success.
  asio::awaitable<util::Status> refresh_sheet_policy(bool) override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> resume_maker_risk() override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> connect(const keychain::DeviceKey&) override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> heartbeat() override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> send_partial_sheet_update(exchange::PartialSheetUpdate) override {
    co_return util::fail("unused");
  }
  asio::awaitable<util::Status> set_quote_assets(std::vector<std::string>) override { co_return util::fail("unused"); }
  util::Status try_set_quote_assets(std::vector<std::string>) override { return util::fail("unused"); }
  asio::awaitable<util::Status> cancel_all_sheets() override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> resume() override { co_return util::fail("unused"); }
  asio::awaitable<util::Status> reconnect() override { co_return util::fail("unused"); }
  asio::awaitable<void> disconnect() override { co_return; }
  util::async::WatchReceiver<exchange::ExchangeSnapshot> subscribe() const override { return snapshots_.subscribe(); }

 private:
  Mode mode_;
  // Borrowed from the fixture along with key_, so a Socket must not outlive it.
  lane_b_test::MakeExchange& sim_;
  const keychain::DeviceKey& key_;
  util::async::Watch<exchange::ExchangeSnapshot> snapshots_{exchange::ExchangeSnapshot{}};
};

TEST_F(TransportTest, AWithdrawAllTriesTheSocketFirstAndRetriesOverHttpWithTheSameId) {
  struct Case {
    Socket::Mode mode;
    std::uint64_t id;
    std::size_t http_requests;
  } cases[] = {{Socket::Mode::answers, 31, 0}, {Socket::Mode::otherId, 32, 1}, {Socket::Mode::fails, 33, 1}};
  for (const auto& c : cases) {
    const auto rfq_id = sim.offer();
    // Every case needs one live quote, or withdrawn_count could not be 1. The submit uses id 310,
    // 320 or 330, clear of the withdraw ids 31 to 33.
    const auto quoted = call(bearer->mutate(custom::gateway::Submit{c.id * 10, rfq_id, "3.25", sim.now() + 30'000, std::nullopt}));
    ASSERT_TRUE(quoted.has_value()) << c.id;
    auto socket = std::make_shared<Socket>(c.mode, sim, key);
    bearer->set_exchange_client(socket);
    const auto requests = sim.last_request();
    const auto mutations = sim.last_mutation();
    // The socket was set on bearer but the call goes through a copy, so this also shows that
    // copies use it.
    auto ack = call(Bearer::recovery(*bearer).withdraw_all(c.id));
    ASSERT_TRUE(ack.has_value()) << c.id;
    EXPECT_EQ(ack->update_id, c.id);
    EXPECT_EQ(ack->withdrawn_count, 1u);
    EXPECT_EQ(socket->calls, 1);
    std::size_t http = 0;
    for (const auto& r : sim.requests(requests)) {
      // The socket stand-in reaches the exchange over HTTP too; count the transport's own.
      http += r.at("path") == "/v1/custom-quotes/withdraw-all";
    }
    EXPECT_EQ(http - (c.mode == Socket::Mode::fails ? 0 : 1), c.http_requests) << c.id;
    // Applied once: any second arrival is the first answer again.
    const auto log = sim.mutations(mutations);
    // Guards front() below and keeps the loop from passing on an empty log.
    ASSERT_FALSE(log.empty());
    for (const auto& m : log) {
      EXPECT_EQ(m.at("update_id"), c.id);
      EXPECT_EQ(m.at("answer"), log.front().at("answer"));
    }
  }
}

}  // namespace
}  // namespace lane_b::make::transport
