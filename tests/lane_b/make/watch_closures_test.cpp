// The closure watcher: requests that end on the simulated exchange close their inbox items through
// the real exchange client; fed by hand, it shows what it ignores and when it ends.

#include <boost/asio/io_context.hpp>

#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/fixture.hpp"
#include "lane_b/make/session_fixture.hpp"
#include "lane_b/make/transport/closures.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;
namespace custom = exchange::custom;
using nlohmann::json;

// Reads the journal's tally of closed requests for a real-flavor account. It goes through a
// controller of its own and copies the counts while the journal lock is held. The controller is a
// parameter of the coroutine, not a capture, so the coroutine frame keeps it alive.
journal::Counts closures_counted(Session& session, util::async::Runtime& runtime, const std::string& account) {
  auto controller = session.controller(runtime, runtime::empty_facts(account, types::Flavor::real)).value();
  return runtime.block_on([](std::shared_ptr<controller::Controller> c) -> boost::asio::awaitable<journal::Counts> {
    auto locked = co_await c->lock_journal();
    co_return locked.journal.content().cancelled_closed;
  }(controller));
}

class WatchOnExchange : public SessionFixture {
 protected:
  // An RFQ routed to the maker and admitted to the inbox.
  std::string admitted(int window_s) {
    const auto rfq_id = sim.offer(window_s);
    // Observes again on each try, since the offer takes time to arrive, and returns only once the
    // item is in the saved inbox. Closing the RFQ sooner would leave the watcher no item to close.
    EXPECT_TRUE(lane_b_test::eventually([&] {
      (void)observe();
      return session.shared().bound && session.shared().bound->saved.inbox.contains(rfq_id);
    }));
    return rfq_id;
  }
  // Polls, because the watcher works in the background. A missing item counts as not closed yet,
  // and the reason is compared as well, so an item closed for another cause does not pass.
  bool closed(const std::string& rfq_id) {
    return lane_b_test::eventually([&] {
      // Read under the bound lock, as every writer holds it.
      return runtime.block_on([](SessionShared* s, std::string id) -> boost::asio::awaitable<bool> {
        auto guard = co_await s->bound_lock.lock();
        const auto it = s->bound->saved.inbox.find(id);
        co_return it != s->bound->saved.inbox.end() && it->second.status == types::InboxStatus::closed &&
            it->second.reason == "Request closed";
      }(&session.shared(), rfq_id));
    });
  }
};

TEST_F(WatchOnExchange, AnExpiredCancelledOrFilledRequestClosesItsItemAndIsCountedOnce) {
  const auto expiring = admitted(10);
  // 11'000 ms against a 10 s window: the request expires without anyone acting on it.
  sim.control("/clock/advance", {{"ms", 11'000}});
  ASSERT_TRUE(closed(expiring));

  const auto cancelled = admitted(60);
  // Sends the closing frame directly to the maker's connection. Its null id marks it as a push,
  // not the answer to a request.
  sim.control("/push", {{"frame", {{"type", "custom_rfq_closed"},
                                   {"id", nullptr},
                                   {"server_ts", sim.now()},
                                   {"payload", {{"rfq_id", cancelled},
                                                {"status", "cancelled"},
                                                {"reason", nullptr},
                                                {"updated_at", sim.now()}}}}}});
  ASSERT_TRUE(closed(cancelled));

  // A requester accepts the maker's quote and the batch clears it.
  const auto filled = admitted(60);
  auto bearer = sim.bearer(key);
  // The requester can only accept a quote that exists, so the maker quotes first. Its deadline is
  // counted from the exchange's clock, which the test has already moved ahead of real time.
  const auto quoted = sim.run(bearer->mutate(custom::gateway::Submit{7001, filled, "3.25", sim.now() + 30'000,
                                                                     std::nullopt}));
  ASSERT_TRUE(quoted.has_value());
  sim.control("/custom/requester/accept", {{"rfq_id", filled}});
  // Two seconds stay well inside the 30 s quote and the 60 s window, so the request ends as filled
  // and not as expired.
  sim.control("/clock/advance", {{"ms", 2'000}});
  ASSERT_TRUE(closed(filled));

  // Later snapshots still carry the closures: nothing is counted twice.
  ASSERT_TRUE(observe().has_value());
  // The final status is part of the key, so three different endings give three entries of 1. A
  // closure counted again would show as a 2.
  const journal::Counts expected{{"cancelled: closed (cancelled)", 1},
                                 {"cancelled: closed (expired)", 1},
                                 {"cancelled: closed (filled)", 1}};
  // The inbox item can be closed a moment before the journal has its count, so this polls; on
  // failure it prints the counts it found.
  EXPECT_TRUE(lane_b_test::eventually([&] { return closures_counted(session, runtime, account) == expected; }))
      << util::json::to_text(closures_counted(session, runtime, account));
}

// The watcher fed by hand, on a session bound without an exchange client (so that no other
// watcher runs).
class WatchByHand : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  util_test::TempDir dir;
  util::async::Runtime runtime;
  util::async::Watch<std::uint64_t> generation{1};
  Session session = Session::with_gateway(dir.path() / "lane-b-make", "http://127.0.0.1:9")
                        .value();
  // Stands in for the exchange client's snapshots: what a test sends here is what the watcher
  // sees.
  util::async::Watch<exchange::ExchangeSnapshot> snapshots{exchange::ExchangeSnapshot{}};
  // Empty until SetUp makes the channel, which yields the sender and the receiver together.
  std::optional<transport::ClosureSender> notices;
  // Declared last so that it is destroyed first, ahead of the session, runtime and channel it
  // uses.
  util::async::Task watcher;

  // The order matters. Binding the credential creates the wire whose bearer the watcher is given,
  // and the inbox must be in place before the watcher starts, or an early closure would find no
  // items. The watcher then has two inputs, the snapshots and the notices.
  void SetUp() override {
    session.bind_credential(runtime, keychain::DeviceKey{"key-1", "acct", util::SecretBuffer("secret")},
                            generation.subscribe(), nullptr, types::Flavor::real);
    store::Saved saved;
    for (const std::string id : {"r1", "r2"}) {
      types::InboxItem item;
      item.rfq_id = id;
      item.offer = fixture::offer(1'767'203'580'000);
      item.offer.rfq_id = id;
      item.offer.contract.computed.breakpoints =
          util::json::decode_text<std::vector<custom::Breakpoints>>(R"([{"asset":"BTCUSDT","prices":["0","100000"]}])")
              .value();
      saved.inbox.emplace(id, item);
    }
    // Set directly in memory and never saved, so a store file that appears later was written by
    // the watcher. Account and flavor must match those in store_path.
    session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
    auto [sender, receiver] = transport::closure_channel();
    notices.emplace(std::move(sender));
    watcher = runtime.spawn(Session::watch_closures(session, runtime, session.shared().wire->bearer,
                                                    snapshots.subscribe(), std::move(receiver),
                                                    types::Flavor::real));
  }
  // Stops the watcher while the members it refers to still exist; it also runs after the test in
  // which the watcher has already ended by itself.
  void TearDown() override { watcher.cancel(); }

  // Reads under the same lock the watcher takes to write. at() throws for an unknown id, so it is
  // only for r1 and r2.
  types::InboxStatus status(const std::string& id) {
    return runtime.block_on([](SessionShared* s, std::string id) -> boost::asio::awaitable<types::InboxStatus> {
      auto guard = co_await s->bound_lock.lock();
      co_return s->bound->saved.inbox.at(id).status;
    }(&session.shared(), id));
  }
  // Sends a snapshot, then waits until the watcher has taken it in.
  void snapshot(std::optional<std::string> key_id, custom::State state) {
    exchange::ExchangeSnapshot next;
    next.device_key_id = std::move(key_id);
    next.custom.set(std::move(state));
    snapshots.send(std::move(next));
  }
  static custom::Closed closure(const std::string& id, custom::RequestStatus status) {
    return custom::Closed{id, status, std::nullopt, 1};
  }
  std::filesystem::path store_path() { return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct"); }
};

TEST_F(WatchByHand, OnlyEndingsOfThisKeyCloseAndOnlyInboxItemsAreWritten) {
  // Running notices and another key's snapshot change nothing; an unknown RFQ writes nothing.
  notices->send(closure("r1", custom::RequestStatus::open));
  notices->send(closure("r1", custom::RequestStatus::accepted));
  custom::State other;
  // filled is an ending and would close r1 if the snapshot belonged to key-1. Here only the key
  // id, first another one and then none, holds it back.
  other.closed.emplace("r1", closure("r1", custom::RequestStatus::filled));
  snapshot("key-2", other);
  notices->send(closure("zz", custom::RequestStatus::expired));
  snapshot(std::nullopt, other);
  // Seeing zz in the runtime set shows that the watcher is at work and has handled a notice sent
  // after the two running ones. Without this wait the two checks below could pass simply because
  // nothing had happened yet.
  ASSERT_TRUE(lane_b_test::eventually([&] {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return session.shared().runtime.closed_rfq_ids.contains("zz");
  }));
  EXPECT_EQ(status("r1"), types::InboxStatus::received);
  // zz is remembered in memory only: an RFQ without an inbox item causes no store write.
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  // This key's snapshot closes by its closed map and its request statuses.
  custom::State mine;
  // The two routes get one item each: r1 ends through the closed map, r2 through a request whose
  // status is rejected, with no entry in closed.
  mine.closed.emplace("r1", closure("r1", custom::RequestStatus::filled));
  custom::RfqStatus request;
  request.rfq_id = "r2";
  request.status = custom::RequestStatus::rejected;
  mine.requests.emplace("r2", request);
  snapshot("key-1", mine);
  ASSERT_TRUE(lane_b_test::eventually([&] {
    return status("r1") == types::InboxStatus::closed && status("r2") == types::InboxStatus::closed;
  }));
  // The count follows the store write.
  const journal::Counts expected{{"cancelled: closed (filled)", 1}, {"cancelled: closed (rejected)", 1}};
  EXPECT_TRUE(lane_b_test::eventually([&] { return closures_counted(session, runtime, "acct") == expected; }))
      << util::json::to_text(closures_counted(session, runtime, "acct"));
}

TEST_F(WatchByHand, EndsOnceItsCredentialIsNoLongerBound) {
  // Cleared before the notice is sent. The same filled notice would close r1 under a bound
  // credential, so r1 still being received shows that the watcher checks its binding before it
  // writes.
  session.clear_credential();
  notices->send(closure("r1", custom::RequestStatus::filled));
  ASSERT_TRUE(lane_b_test::eventually([&] { return watcher.finished(); }));
  // Relies on clear_credential leaving the bound store in place, since status reads the item from
  // there.
  EXPECT_EQ(status("r1"), types::InboxStatus::received);
}

}  // namespace
}  // namespace lane_b::make
