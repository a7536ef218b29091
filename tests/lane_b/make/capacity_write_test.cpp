// Keeping the exchange's live-quote cap in step after settings are applied, against the simulated
// exchange's maker settings: when a write is sent, how each answer is journaled and shown, the
// lane turned local-only until it is bound again, and a change left under a replaced device key.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using nlohmann::json;
using types::OperationPhase;

// Members are built in the order they are declared, and the order matters: the key comes from the
// simulated exchange, the account from the key, and the session needs both the folder and the
// exchange's URL. Each test starts with a bound lane and a cap of 10 on the exchange.
class CapacityWrite : public ::testing::Test {
 protected:
  lane_b_test::MakeExchange sim;
  util::async::Runtime& runtime = sim.runtime;
  // No test moves this clock, so nothing the session measures with it changes between two syncs.
  util::async::ManualClock clock;
  util_test::TempDir dir;
  keychain::DeviceKey key = sim.create_key();
  std::string account = *key.account_id;
  Session session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();

  // Also run by `fresh()` on a replaced session, which needs the clock, the binding and the
  // starting cap of 10 set up again.
  void SetUp() override {
    session.with_monotonic_clock(clock);
    bind();
    exchange_has(10);
  }
  // Another device key with its own folder: a lane that has never synced.
  void fresh() {
    // The account is read from the new key, so the key is replaced first. The numbered folder
    // keeps the new session away from the journal of the previous one, whose entry would otherwise
    // show up in the next case.
    key = sim.create_key();
    account = *key.account_id;
    session = Session::with_gateway(dir.path() / ("lane-b-make-" + std::to_string(++folders)), sim.http_url())
                  .value();
    SetUp();
  }
  // Called by `SetUp()`, and once more by the test that needs a local-only lane to start over
  // under the same key.
  void bind() { session.bind_credential(runtime, key, sim.generation.subscribe(), nullptr, types::Flavor::real); }

  // The cap of 50 lies above every cap the tests ask for (40 at most), so it is never the reason
  // for a result.
  Facts facts() {
    Facts out = runtime::empty_facts(account, types::Flavor::real);
    out.capabilities = exchange::custom::Capabilities{};
    out.capabilities->available = true;
    out.capabilities->make_allowed = true;
    out.capabilities->max_live_quotes_cap = 50;
    return out;
  }
  // The applied settings' cap, as the bound store holds it, and the sync that follows.
  void sync(std::uint64_t cap) {
    // The whole binding is replaced on each call, with default settings apart from the cap. The
    // sync has finished by the time this returns, so tests can look at the journal and the state
    // straight away.
    store::Saved saved;
    saved.settings.limits.max_live_quotes = cap;
    session.shared().bound = Bound{saved, account, false, types::Flavor::real};
    runtime.block_on(session.sync_capacity(runtime, facts(), cap));
  }
  // Goes to the exchange directly, past the session and its journal, so the lane can learn of this
  // cap only by reading it.
  void exchange_has(std::uint64_t cap) {
    ASSERT_TRUE(sim.run(sim.bearer(key)->update_maker_settings({next_update++, cap})).has_value());
  }
  // This is itself a read of the maker settings, so the tests collect `settings_calls` before they
  // ask for it.
  std::uint64_t exchange_cap() { return sim.run(sim.bearer(key)->maker_settings()).value().max_live_quotes; }
  // Returns a copy taken under the mutex, so a test never holds a reference into state the session
  // may change.
  capacity_sync::State state() {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return session.shared().runtime.capacity;
  }
  // Empty until a settings change has been begun. The entry is copied out while the journal lock
  // is held, and the controller is passed as a parameter so that the coroutine keeps it alive by
  // itself.
  std::optional<journal::SettingsMutation> journaled() {
    return runtime.block_on([](std::shared_ptr<controller::Controller> c)
                                -> boost::asio::awaitable<std::optional<journal::SettingsMutation>> {
      auto locked = co_await c->lock_journal();
      co_return locked.journal.content().settings_update;
    }(session.controller(runtime, facts()).value()));
  }
  // The maker-settings requests since `since`, as "GET" and "PUT".
  std::vector<std::string> settings_calls(std::int64_t since) {
    std::vector<std::string> out;
    for (const auto& r : sim.requests(since)) {
      if (r.at("path") == "/v1/custom-maker-settings") out.push_back(r.at("method"));
    }
    return out;
  }
  // The answer serves a single matching request. After a planned 503, a later PUT reaches the
  // simulated exchange's own handling again, which the resend test depends on.
  void plan(const std::string& method, json route) {
    route["method"] = method;
    route["path"] = "/v1/custom-maker-settings";
    sim.control("/route/next", route);
  }
  // Grows with every direct write and is not reset by `fresh()`, so no update id is used twice by
  // the fixture.
  std::uint64_t next_update = 9000;
  int folders = 0;
};

// The outcomes fall into three groups: confirmed, refused for certain, and unknown. Only the
// unknown one keeps a pending limit, since the exchange may yet turn out to have applied the new
// cap.
TEST_F(CapacityWrite, EachAnswerToTheWriteIsJournaledAndShown) {
  const json refused_422 = {{"status", 422}, {"body", {{"code", "validation"}, {"detail", "No."}, {"field", "max_live_quotes"}, {"rule", "invalid_decimal"}}}};
  const json off_503 = {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "Off."}}}};
  // Differs from the plain 503 only by its rule, and that rule decides the result: with it the
  // write counts as failed, without it the outcome stays unknown.
  const json lane_503 = {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "Off."}, {"rule", "lane_b_unavailable"}}}};
  const json missing = {{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "No."}}}};
  struct Case {
    std::string name;
    std::optional<json> put_answer;
    // Empty means that no write is expected. It also picks the cap to ask for: 10, which the
    // exchange already has, or 20, which forces a write.
    std::optional<OperationPhase> phase;
    std::string status;
    std::uint64_t exchange_after;
    std::optional<std::uint64_t> pending_limit;
  };
  const Case cases[] = {
      {"an equal cap sends nothing", std::nullopt, std::nullopt, "synced", 10, std::nullopt},
      {"an acknowledged write", std::nullopt, OperationPhase::confirmed, "synced", 20, std::nullopt},
      {"HTTP 422", refused_422, OperationPhase::failed, "notSynced", 10, std::nullopt},
      {"HTTP 503 of the lane", lane_503, OperationPhase::failed, "notSynced", 10, std::nullopt},
      {"HTTP 503", off_503, OperationPhase::unknown, "unconfirmed", 10, 20},
      {"no settings endpoint", missing, OperationPhase::failed, "localOnly", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lane for each case, because an unknown entry or a local-only state left by one answer
    // would change what the next sync sends.
    fresh();
    const std::uint64_t desired = c.phase ? 20 : 10;
    if (c.put_answer) plan("PUT", *c.put_answer);
    const auto since = sim.last_request();
    sync(desired);

    const auto calls = settings_calls(since);
    if (!c.phase) {
      EXPECT_EQ(calls, std::vector<std::string>{"GET"});
      EXPECT_FALSE(journaled());
    } else {
      // Only the first two calls are fixed here, a read and then the write. Whether another read
      // follows depends on the answer.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[1], "PUT");
      ASSERT_TRUE(journaled());
      EXPECT_EQ(journaled()->phase, *c.phase);
      EXPECT_EQ(journaled()->request.max_live_quotes, desired);
      // A refusal or an unclear answer leaves no receipt in the settings entry; only an
      // acknowledged write does.
      EXPECT_EQ(journaled()->receipt.has_value(), *c.phase == OperationPhase::confirmed);
    }
    EXPECT_EQ(state().status, c.status);
    EXPECT_EQ(state().pending_limit, c.pending_limit);
    EXPECT_EQ(exchange_cap(), c.exchange_after);
  }
}

TEST_F(CapacityWrite, AnUnsettledWriteIsSentAgainAsItWasAndADifferentCapWaits) {
  plan("PUT", {{"status", 503}, {"body", {{"code", "internal"}, {"detail", "Off."}}}});
  // The planned 503 leaves the change to 20 unknown, which is the starting point for both syncs
  // below.
  sync(20);
  const auto first = journaled().value();
  ASSERT_EQ(first.phase, OperationPhase::unknown);

  auto since = sim.last_request();
  // The read still returns 10, which does not settle whether the first write may yet count.
  // Sending 30 now could leave two changes open at once, so the entry for 20 stays as it was.
  sync(30);  // waits for the first to be settled
  EXPECT_EQ(settings_calls(since), std::vector<std::string>{"GET"});
  EXPECT_EQ(journaled()->request, first.request);
  EXPECT_EQ(state().status, "unconfirmed");

  since = sim.last_request();
  sync(20);  // the same update again, under its update id
  EXPECT_EQ((settings_calls(since)), (std::vector<std::string>{"GET", "PUT", "GET"}));
  // Compares the whole request, update id included. Resending under the same id lets the exchange
  // recognize a repeat instead of taking it for a second change.
  EXPECT_EQ(journaled()->request, first.request);
  EXPECT_EQ(journaled()->phase, OperationPhase::confirmed);
  EXPECT_EQ(state().status, "synced");
  EXPECT_EQ(exchange_cap(), 20u);
}

TEST_F(CapacityWrite, WithoutASettingsEndpointNothingIsWrittenUntilTheLaneIsBoundAgain) {
  // The very first read fails, so the lane becomes local-only before any write is journaled.
  plan("GET", {{"status", 404}, {"body", {{"code", "not_found"}, {"detail", "No."}}}});
  auto since = sim.last_request();
  sync(20);
  EXPECT_EQ(settings_calls(since), std::vector<std::string>{"GET"});
  EXPECT_EQ(state().status, "localOnly");
  EXPECT_TRUE(state().local_only);

  since = sim.last_request();
  // The planned 404 is used up and the exchange would answer normally now, yet not even a read
  // goes out: the local-only mark alone stops the sync.
  sync(30);
  EXPECT_TRUE(settings_calls(since).empty());
  EXPECT_FALSE(journaled());

  // Binding again, with the same key, is what clears the mark; the next sync then runs the full
  // read, write and read.
  bind();
  since = sim.last_request();
  sync(30);
  EXPECT_EQ((settings_calls(since)), (std::vector<std::string>{"GET", "PUT", "GET"}));
  EXPECT_EQ(state().status, "synced");
  EXPECT_EQ(exchange_cap(), 30u);
}

TEST_F(CapacityWrite, AChangeLeftUnderAReplacedKeyIsSettledFromTheExchangeBeforeANewOne) {
  auto begun = runtime.block_on([](std::shared_ptr<controller::Controller> c, util::async::Runtime* r,
                                   std::string account) -> boost::asio::awaitable<bool> {
    auto locked = co_await c->lock_journal();
    // Records a change to 40 under another key id without sending anything. The journal lock is
    // released when the coroutine ends, before the sync needs it.
    co_return (co_await locked.journal.begin_settings(*r, account, "replaced-key", 40)).has_value();
  }(session.controller(runtime, facts()).value(), &runtime, account));
  ASSERT_TRUE(begun);

  const auto since = sim.last_request();
  sync(20);
  // The refresh, the read that settles the old change, the write and the read after it.
  EXPECT_EQ((settings_calls(since)), (std::vector<std::string>{"GET", "GET", "PUT", "GET"}));
  // The exchange still reads 10, so the old change to 40 is settled by observation and not sent
  // again. The new write to 20 then takes its place in the journal, under the current key.
  const auto now = journaled().value();
  EXPECT_EQ(now.key_id, key.key_id);
  EXPECT_EQ(now.request.max_live_quotes, 20u);
  EXPECT_EQ(now.phase, OperationPhase::confirmed);
  EXPECT_EQ(state().status, "synced");
}

TEST_F(CapacityWrite, AReplacedKeysChangeSettledAtTheDesiredCapSendsNothing) {
  auto begun = runtime.block_on([](std::shared_ptr<controller::Controller> c, util::async::Runtime* r,
                                   std::string account) -> boost::asio::awaitable<bool> {
    auto locked = co_await c->lock_journal();
    // Same beginning as the test above, but this change asks for 10, the cap the exchange already
    // holds.
    co_return (co_await locked.journal.begin_settings(*r, account, "replaced-key", 10)).has_value();
  }(session.controller(runtime, facts()).value(), &runtime, account));
  ASSERT_TRUE(begun);
  const auto since = sim.last_request();
  sync(10);
  // The second read settles the old entry, and since the cap seen is also the one wanted, no write
  // follows.
  EXPECT_EQ((settings_calls(since)), (std::vector<std::string>{"GET", "GET"}));
  const auto settled = journaled().value();
  // With no new write to replace it, the old entry stays in the journal. Its resolution records
  // which key settled it and the cap that was read.
  ASSERT_TRUE(settled.resolution);
  EXPECT_EQ(settled.resolution->replacement_key_id, key.key_id);
  EXPECT_EQ(settled.resolution->observed.max_live_quotes, 10u);
  EXPECT_EQ(state().status, "synced");
}

}  // namespace
}  // namespace lane_b::make
