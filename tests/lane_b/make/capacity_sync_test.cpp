// Capacity sync against the simulated exchange's maker settings: the statuses, the stored answer
// and its windows, the 3-second limit and the refusals, on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using CapacityAnswer = std::expected<std::optional<capacity_sync::Reading>, types::MakeError>;
// The refusals in these tests compare equal to this one error; what went wrong shows in the
// state's status, not in the error.
const types::MakeError kCapacityRefused(types::ErrorCode::unavailable,
                                    "Make is unavailable. Check exchange access and reconciliation.");

// Pairs a session with the simulator. The session's ages and limits follow the manual clock and
// move only when a test advances it, so a limit can be hit to the millisecond.
class CapacitySync : public ::testing::Test {
 protected:
  lane_b_test::MakeExchange sim;
  util::async::Runtime& runtime = sim.runtime;
  util::async::ManualClock clock;
  util_test::TempDir dir;
  keychain::DeviceKey key = sim.create_key();
  std::string account = *key.account_id;
  Session session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();

  // The clock is set before the binding. Both sides then start in agreement: 10 locally, and 10 on
  // the exchange under its cap of 50.
  void SetUp() override {
    session.with_monotonic_clock(clock);
    session.bind_credential(runtime, key, sim.generation.subscribe(), nullptr, types::Flavor::real);
    local_cap(10);
    exchange_settings(10, 50);
  }

  // The catalog's cap, 50 unless a test says otherwise; `nullopt` stands for a catalog that gives
  // none.
  Facts facts(std::optional<std::uint64_t> cap = 50) {
    Facts out = runtime::empty_facts(account, types::Flavor::real);
    out.capabilities = exchange::custom::Capabilities{};
    out.capabilities->max_live_quotes_cap = cap;
    return out;
  }
  // Replaces the whole bound store, so anything a test had put there before is lost.
  void local_cap(std::uint64_t cap) {
    store::Saved saved;
    saved.settings.limits.max_live_quotes = cap;
    session.shared().bound = Bound{saved, account, false, types::Flavor::real};
  }
  // What the exchange answers: the smaller of the saved value and its own cap.
  void exchange_settings(std::uint64_t saved, std::uint64_t cap) {
    sim.control("/custom/market", {{"cap", cap}});
    auto bearer = sim.bearer(key);
    // Every update takes a new number, so the exchange has no reason to treat it as a repeat of
    // the one before.
    ASSERT_TRUE(sim.run(bearer->update_maker_settings({next_update++, saved})).has_value());
  }
  CapacityAnswer refresh(std::chrono::milliseconds max_age, const Facts& f) {
    return runtime.block_on(session.refresh_capacity(runtime, max_age, f));
  }
  CapacityAnswer refresh(std::chrono::milliseconds max_age = 0ms) { return refresh(max_age, facts()); }
  // Starts the read and returns, so the test can move the clock or the generation while the
  // exchange has not answered yet. Session, age and facts are passed by value into the coroutine's
  // frame, which outlives this call.
  std::future<CapacityAnswer> refresh_later(std::chrono::milliseconds max_age) {
    return boost::asio::co_spawn(
        runtime.strand(),
        [](Session s, util::async::Runtime* r, std::chrono::milliseconds age, Facts f) -> boost::asio::awaitable<CapacityAnswer> {
          co_return co_await s.refresh_capacity(*r, age, f);
        }(session, &runtime, max_age, facts()),
        boost::asio::use_future);
  }
  // A copy made under the lock, as a read in progress may change the state from the runtime's
  // threads.
  capacity_sync::State state() {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return session.shared().runtime.capacity;
  }
  // Counts by path alone, whatever the method, so `since` must be taken after a test's own changes
  // to the settings.
  std::size_t settings_reads(std::int64_t since) {
    std::size_t n = 0;
    for (const auto& r : sim.requests(since)) n += r.at("path") == "/v1/custom-maker-settings" ? 1 : 0;
    return n;
  }
  // Plans the answer to the next read of the settings only; later reads get the simulator's normal
  // answer.
  void plan(json route) {
    route["method"] = "GET";
    route["path"] = "/v1/custom-maker-settings";
    sim.control("/route/next", route);
  }
  std::shared_ptr<controller::Controller> controller() { return session.controller(runtime, facts()).value(); }
  // Journals an update and leaves it open. Nothing is sent here, so the exchange keeps its old
  // value.
  void begin_settings(const std::string& key_id, std::uint64_t value) {
    auto begun = runtime.block_on([](std::shared_ptr<controller::Controller> c, util::async::Runtime* r, std::string account,
                                     std::string key_id, std::uint64_t value) -> boost::asio::awaitable<bool> {
      auto locked = co_await c->lock_journal();
      co_return (co_await locked.journal.begin_settings(*r, account, key_id, value)).has_value();
    }(controller(), &runtime, account, key_id, value));
    ASSERT_TRUE(begun);
  }
  // Ends the open update as failed, which resolves it without a new value from the exchange.
  void settle_settings() {
    auto settled = runtime.block_on([](std::shared_ptr<controller::Controller> c) -> boost::asio::awaitable<bool> {
      auto locked = co_await c->lock_journal();
      co_return locked.journal.finish_settings(types::OperationPhase::failed, std::nullopt).has_value();
    }(controller()));
    ASSERT_TRUE(settled);
  }
  std::uint64_t next_update = 9000;
};

TEST_F(CapacitySync, TheStatusComparesTheExchangeWithTheSmallerOfTheLocalAndCatalogCaps) {
  struct Case {
    std::uint64_t local, saved_on_exchange, exchange_cap;
    std::string status;
    std::optional<std::uint64_t> answered;
  };
  // The rows compare min(local, 50) with min(saved, exchange cap): 10 with 10 is synced, 10 with
  // 50 is not, 50 with 50 is synced although 80 was asked for on both sides. The last row answers
  // min(60, 100) = 60, more than the catalog allows, and is refused.
  const Case cases[] = {
      {10, 10, 50, "synced", 10},
      {10, 50, 50, "notSynced", 50},
      {80, 80, 50, "synced", 50},
      {10, 60, 100, "unavailable", std::nullopt},  // above the catalog cap of 50
  };
  for (const auto& c : cases) {
    local_cap(c.local);
    exchange_settings(c.saved_on_exchange, c.exchange_cap);
    // The clock stands still between the rows; the maximum age of 0 is what makes each row ask the
    // exchange again.
    const auto answer = refresh();
    EXPECT_EQ(state().status, c.status) << c.local << "/" << c.saved_on_exchange;
    if (c.answered) {
      ASSERT_TRUE(answer.has_value()) << c.status;
      EXPECT_EQ((*answer)->max_live_quotes, *c.answered);
    } else {
      EXPECT_EQ(answer.error(), kCapacityRefused);
    }
  }
  // A failed read keeps the last good pair and publications for the view.
  EXPECT_EQ(state().server->max_live_quotes, 50u);
}

TEST_F(CapacitySync, AnUnresolvedSettingsUpdateMakesTheReadUnconfirmedOrCredentialChanged) {
  exchange_settings(10, 50);
  begin_settings(*key.key_id, 30);
  ASSERT_TRUE(refresh().has_value());
  // Both sides say 10 and would be synced, but the open update to 30 may still take effect, so the
  // read cannot be relied on.
  EXPECT_EQ(state().status, "unconfirmed");
  EXPECT_EQ(state().pending_limit, 30u);

  settle_settings();
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(state().status, "synced");
  EXPECT_FALSE(state().pending_limit);

  // An open update made under another key id gets its own status, even though the read itself
  // succeeds.
  begin_settings("an-earlier-key", 40);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(state().status, "credentialChanged");
}

TEST_F(CapacitySync, WithoutARouteTheLaneIsLocalOnlyUntilTheKeyChanges) {
  plan({{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "No such route."}}}});
  auto answer = refresh();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // A missing route is an answer and not a failure: the call succeeds without a reading.
  EXPECT_FALSE(*answer);
  EXPECT_EQ(state().status, "localOnly");

  auto before = sim.last_request();
  answer = refresh();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  // The missing route is remembered, so even a maximum age of 0 sends no request.
  EXPECT_EQ(settings_reads(before), 0u);

  // A new exchange connection makes a new key: the exchange is asked again.
  {
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.observed_binding = lifecycle::Binding{account, "", 7, 0};
  }
  before = sim.last_request();
  answer = refresh();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_EQ(settings_reads(before), 1u);
  EXPECT_EQ(state().status, "synced");
  // The exchange was asked twice in this test and one read is counted: the 404 is not among them.
  EXPECT_EQ(state().reads, 1u);
}

TEST_F(CapacitySync, AReadPastThreeSecondsFailsAndTheExchangeIsNotAskedForFiveSeconds) {
  // Longer than the three-second limit, so the answer cannot arrive before the clock is advanced.
  plan({{"delay_ms", 8'000}});
  auto before = sim.last_request();
  auto pending = refresh_later(0ms);
  // The request has to be on its way before the clock moves; advanced earlier, the limit might not
  // be running yet.
  ASSERT_TRUE(lane_b_test::eventually([&] { return settings_reads(before) == 1; }));
  clock.advance(3s);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), kCapacityRefused);
  EXPECT_EQ(state().status, "unavailable");

  before = sim.last_request();
  // Counted from the failure: at 2 s and at 4.999 s the refusal comes without a request, and at 5
  // s the exchange is asked again.
  clock.advance(2s);
  EXPECT_EQ(refresh(0ms).error(), kCapacityRefused);
  clock.advance(2'999ms);
  EXPECT_EQ(refresh(0ms).error(), kCapacityRefused);
  EXPECT_EQ(settings_reads(before), 0u);
  clock.advance(1ms);
  EXPECT_TRUE(refresh(0ms).has_value());
  EXPECT_EQ(settings_reads(before), 1u);
}

TEST_F(CapacitySync, AStoredAnswerServesWithinTheCallersMaximumAge) {
  // Nothing is stored yet, so this reads from the exchange. Three seconds later that answer is
  // young enough for a maximum age of 5 s and too old for one of 1 s.
  ASSERT_TRUE(refresh(5s).has_value());
  clock.advance(3s);
  auto before = sim.last_request();
  auto answer = refresh(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->max_live_quotes, 10u);
  EXPECT_EQ(settings_reads(before), 0u);
  ASSERT_TRUE(refresh(1s).has_value());
  EXPECT_EQ(settings_reads(before), 1u);
}

TEST_F(CapacitySync, NoGatewayOrCapGivesNoPairAndNoWireOrAnotherAccountIsRefused) {
  ASSERT_TRUE(refresh().has_value());
  // Makes sure there is a state to lose, so the comparison with an empty one below proves the
  // reset.
  ASSERT_FALSE(state().status.empty());
  // No catalog cap: no pair, the state back to its start.
  auto answer = refresh(0ms, facts(std::nullopt));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_EQ(state(), capacity_sync::State{});
  // Without a gateway there is nothing to compare with: the call succeeds and gives no pair,
  // unlike the refusals that follow.
  const Session plain = Session::create(dir.path() / "plain");
  answer = runtime.block_on(plain.refresh_capacity(runtime, 0ms, facts()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);

  // Three mismatches with the binding are refused in turn: another account, another flavour, and
  // no credential at all.
  Facts other = facts();
  other.account_id = "another-account";
  EXPECT_EQ(refresh(0ms, other).error(), kCapacityRefused);
  Facts mock = facts();
  mock.flavor = types::Flavor::mock;
  EXPECT_EQ(refresh(0ms, mock).error(), kCapacityRefused);
  session.clear_credential();
  EXPECT_EQ(refresh().error(), kCapacityRefused);
}

TEST_F(CapacitySync, ABindingThatChangesDuringTheReadIsRefusedAndKeepsTheLastStatus) {
  ASSERT_TRUE(refresh().has_value());
  ASSERT_EQ(state().status, "synced");
  // The late answer would be valid, and its 50 against the local 10 would read as notSynced. The
  // status still being synced at the end therefore shows that the answer was dropped.
  plan({{"delay_ms", 1'500}, {"status", 200}, {"body", {{"max_live_quotes", 50}, {"current_live_quotes", 0}}}});
  const auto before = sim.last_request();
  auto pending = refresh_later(0ms);
  ASSERT_TRUE(lane_b_test::eventually([&] { return settings_reads(before) == 1; }));
  // Sent once the request has reached the exchange, so the binding changes in the middle of the
  // read and not before it.
  sim.generation.send(2);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), kCapacityRefused);
  EXPECT_EQ(state().status, "synced");
}

}  // namespace
}  // namespace lane_b::make
