// The market and policy-update adapters of a pricing run: the prices a fresh frame carries, the
// scope re-checked on every read, and policy updates drawn and saved while the gate stays open.

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "asset_settings/registry.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/market.hpp"
#include "lane_b/make/policy_updates.hpp"
#include "lane_b/make/pipeline_fixture.hpp"
#include "util/fs/file_lock.hpp"

namespace lane_b::make::pipeline_test {
namespace {

using orchestration::Code;
using Clock = util::async::Clock;

// The server time of the price table; the observation times there are written as distances from
// it.
constexpr std::int64_t kServer = 1'767'199'980'000;
const exchange::custom::AssetContext kEthContext{"ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"};

// Each case changes one thing in a snapshot that would give a price. Some changes only cost the
// price its fresher time: it falls back from kServer - 400, the age of the last live message, to
// kServer - 900, the time the source gave. Others remove the price altogether.
TEST(FreshPrices, ThePricesOfAFrameFollowTheFeedTheConnectionAndTheGeneration) {
  // Handed to fresh_prices as the current moment, so the last message is exactly 400 ms old
  // however slowly the test runs.
  const Clock::time_point at = std::chrono::steady_clock::now();
  // The second asset has no tick size, which the last case relies on.
  const std::vector<types::MakeAsset> assets = {{kBtcContext, "0.01"}, {kEthContext, std::nullopt}};
  // Builds a new snapshot for each case, so changes do not add up. The catalog, the price, the
  // feed and the last message all carry generation 2, and a case that sets one of them to 1 makes
  // just that part outdated.
  const auto base = [&] {
    exchange::ExchangeSnapshot s;
    s.catalog_generation = 2;
    s.connection_healthy = true;
    s.source_prices["BTCUSDT"] = {"binance-spot", "60000", 2, kServer - 900};
    s.feed_status = {{"BTCUSDT", exchange::FeedLiveness::live, "", 2}};
    s.last_live_message = exchange::LastLiveMessage{2, at - std::chrono::milliseconds(400)};
    return s;
  };
  const struct {
    std::string name;
    std::function<void(exchange::ExchangeSnapshot&)> change;
    bool live;
    std::optional<std::int64_t> observed;  // none: no price
    bool paused;
  } cases[] = {
      {"a live, healthy feed of this generation", [](auto&) {}, true, kServer - 400, false},
      {"reconnecting: the source's own time", [](auto&) {}, false, kServer - 900, false},
      {"an unhealthy connection", [](auto& s) { s.connection_healthy = false; }, true, kServer - 900, false},
      {"a last update of an older generation", [&](auto& s) { s.last_live_message->generation = 1; }, true,
       kServer - 900, false},
      {"a paused feed", [](auto& s) { s.feed_status[0].status = exchange::FeedLiveness::paused; }, true,
       kServer - 900, true},
      {"a price of an older generation", [](auto& s) { s.source_prices["BTCUSDT"].generation = 1; }, true,
       std::nullopt, false},
      {"a price from after the server time", [](auto& s) { s.source_prices["BTCUSDT"].observed_at = kServer + 1; },
       true, std::nullopt, false},
      {"a price of another source", [](auto& s) { s.source_prices["BTCUSDT"].source = "other"; }, true,
       std::nullopt, false},
      {"an asset without a tick size", [](auto& s) {
         // The BTC price is removed so that it cannot hide the outcome. The ETH price is of the
         // current generation and 100 ms old, which leaves the missing tick size as the reason for
         // the empty result.
         s.source_prices.clear();
         s.source_prices["ETHUSDT"] = {"binance-spot", "3000", 2, kServer - 100};
       }, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = base();
    c.change(snapshot);
    const auto prices = market::fresh_prices(snapshot, assets, kServer, c.live, at);
    // A price that cannot be used is left out of the list; it is not returned with a mark or an
    // old value.
    if (!c.observed) {
      EXPECT_TRUE(prices.empty());
      continue;
    }
    ASSERT_EQ(prices.size(), 1u);
    EXPECT_EQ(prices[0].context, kBtcContext);
    EXPECT_EQ(prices[0].tick_size, "0.01");
    EXPECT_EQ(prices[0].price, "60000");
    EXPECT_EQ(prices[0].observed_at, *c.observed);
    EXPECT_EQ(prices[0].paused, c.paused);
  }
}

// Holds one priced run and calls its adapters directly. The run belongs to the scope it was priced
// under, so a test that moves the scope has to price again before it can expect a successful read.
class Adapters : public Pipeline {
 protected:
  std::shared_ptr<orchestration::Pricing> pricing;

  void SetUp() override {
    Pipeline::SetUp();
    // A fatal failure here keeps GoogleTest from running the test body, so the tests can use
    // pricing without checking it.
    auto priced = price();
    ASSERT_TRUE(priced) << priced.error().message;
    pricing = priced->pricing;
  }
  std::expected<orchestration::Frame, orchestration::Error> read() {
    return sim.run(pricing->market->read(*pricing));
  }
  // An active policy whose revision came from the account's counter, with a recalibration grant.
  void grant() {
    // Drawn from the account's counter and not made up, so that the versions drawn later for
    // policy updates come out higher than this one.
    const auto version = store::identity_number(store_path()).value();
    rewrite([&](store::Saved& s) {
      // The order matters: a version is staged, then applied, and only then are bounds set for
      // that same version. An assertion that fails in here leaves only the lambda, not the test.
      ASSERT_TRUE(s.policy.stage(local_test::policy(), version, sim.now()));
      ASSERT_TRUE(s.policy.apply(version, sim.now()));
      ASSERT_TRUE(s.policy.set_bounds(local_test::envelope(version)));
    });
    // The run is priced again over the rewritten store, and the last assertion makes sure it
    // carries the adapter that propose() dereferences.
    auto priced = price();
    ASSERT_TRUE(priced);
    pricing = priced->pricing;
    ASSERT_TRUE(pricing->policy_updates);
  }
  // Call grant() first; without it the policy_updates pointer may be empty.
  std::expected<nlohmann::json, orchestration::Error> propose(const std::string& text) {
    return sim.run(pricing->policy_updates->stage_or_recalibrate(*pricing, text));
  }
};

TEST_F(Adapters, AFreshReadCarriesTheListedAssetsThePriceAndTheLaneState) {
  const auto frame = read();
  ASSERT_TRUE(frame) << orchestration::to_text(frame.error());
  EXPECT_EQ(frame->assets, (std::vector<types::MakeAsset>{{kBtcContext, "0.01"}}));
  ASSERT_EQ(frame->prices.size(), 1u);
  EXPECT_EQ(frame->prices[0].price, "60000");
  EXPECT_TRUE(frame->candles.empty());
  EXPECT_EQ(frame->now, clock->server.load());
  EXPECT_EQ(frame->configuration_revision, kConfiguration);
  EXPECT_TRUE(frame->capable);
  EXPECT_FALSE(frame->stopped);
  EXPECT_TRUE(frame->publishing);
  EXPECT_TRUE(sim.run(pricing->fresh()).has_value());
}

// The read itself still succeeds and reports the lost capability in the frame, while fresh() turns
// the same state into an error.
TEST_F(Adapters, AReconnectingConnectionClearsTheCapability) {
  h.exchange->change([](exchange::ExchangeSnapshot& s) { s.connection = exchange::ConnectionState::reconnecting; });
  const auto frame = read();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->capable);
  EXPECT_EQ(sim.run(pricing->fresh()).error(), Code::capability_denied);
}

// The code tells what kind of change ended the run: invalid_scope when the stored state it was
// priced from has moved, cancelled when the RFQ was closed or the gate latched, and unavailable
// when there is no server time.
TEST_F(Adapters, EveryReadAfterTheScopeMovedIsRefused) {
  const struct {
    std::string name;
    std::function<void()> change;
    Code code;
  } cases[] = {
      {"a configuration change", [&] { bound().configuration_revision = kConfiguration + 1; }, Code::invalid_scope},
      {"another request token", [&] { item().request_token = std::string(64, 'c'); }, Code::invalid_scope},
      {"the item gone", [&] { bound().inbox.erase(rfq_id); }, Code::invalid_scope},
      {"a corrupt store", [&] { session.shared().bound->corrupt = true; }, Code::invalid_scope},
      {"the RFQ closed here", [&] { session.shared().runtime.closed_rfq_ids.insert(rfq_id); }, Code::cancelled},
      {"the RFQ closed on the exchange",
       [&] {
         h.exchange->change([&](exchange::ExchangeSnapshot& s) {
           s.custom.edit().closed[rfq_id] = exchange::custom::Closed{rfq_id, exchange::custom::RequestStatus::filled,
                                                                     std::nullopt, 1};
         });
       },
       Code::cancelled},
      {"a latch of the gate", [&] { controller->gate().latch(); }, Code::cancelled},
      {"no server time", [&] { clock->server = 0; }, Code::unavailable},
  };
  // A full copy of the store, from which the configuration revision, the request token and the
  // inbox item are put back after each case.
  const store::Saved original = bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful read first proves that the refusal after it comes from the change and not from
    // a bad start.
    ASSERT_TRUE(read());
    c.change();
    EXPECT_EQ(read().error(), c.code);
    // Back to a priceable lane under a new adapter.
    bound() = original;
    // The corrupt flag and the closed ids lie outside the saved store, so restoring the copy does
    // not reset them.
    session.shared().bound->corrupt = false;
    session.shared().runtime.closed_rfq_ids.clear();
    h.exchange->change([&](exchange::ExchangeSnapshot& s) { s.custom.edit().closed.clear(); });
    refresh_market();
    open_gate();
    auto priced = price();
    ASSERT_TRUE(priced) << priced.error().message;
    pricing = priced->pricing;
  }
}

TEST_F(Adapters, AssetSettingsOfAnotherCustomAuthorityOrUnreadableEndTheReads) {
  auto registry = std::make_shared<asset_settings::Registry>(dir.path(), "real");
  session.with_asset_settings(registry);
  const auto allow = [&](bool custom) {
    // Loads the current settings on every call, because save() is given the revision that the edit
    // was based on and each save moves it on.
    auto saved = registry->load(account).value();
    auto draft = saved;
    auto btc = saved.asset("BTCUSDT");
    btc.custom_quotes = custom;
    btc.max_size = "5";
    draft.assets["BTCUSDT"] = btc;
    if (!custom) std::erase(draft.needs_cap_review, "BTCUSDT");
    auto written = registry->save(account, saved.revision, draft);
    ASSERT_TRUE(written) << written.error();
  };
  allow(true);
  auto priced = price();
  ASSERT_TRUE(priced) << priced.error().message;
  pricing = priced->pricing;
  ASSERT_TRUE(read());

  // The run was priced while custom quotes were allowed, so withdrawing that permission ends its
  // scope even though the settings are still readable.
  allow(false);
  EXPECT_EQ(read().error(), Code::invalid_scope);

  allow(true);
  priced = price();
  ASSERT_TRUE(priced);
  pricing = priced->pricing;
  ASSERT_TRUE(read());
  const auto file = registry->path(account).value();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the read looks at it. Unreadable settings give cancelled, unlike the readable
  // refusal above.
  std::ofstream(file, std::ios::trunc) << "{not json";
  EXPECT_EQ(read().error(), Code::cancelled);
}

TEST_F(Adapters, TwoPolicyUpdatesDrawTwoVersionsAndSaveTheStore) {
  grant();
  const auto before_policy = bound().policy;
  const auto first = propose(local_test::policy("0.02"));
  ASSERT_TRUE(first) << orchestration::to_text(first.error());
  const auto second = propose(local_test::policy("0.03"));
  ASSERT_TRUE(second);
  EXPECT_GT(second->at("version").get<std::uint64_t>(), first->at("version").get<std::uint64_t>());
  EXPECT_EQ(first->size(), 2u);
  // Either outcome is accepted, since the test is about the version numbers and the saving and not
  // about when a policy takes effect.
  const auto status = first->at("status").get<std::string>();
  EXPECT_TRUE(status == "applied" || status == "staged") << status;
  // The file must match the store in memory byte for byte, which shows that the update was written
  // out and not just kept in the session.
  EXPECT_EQ(read_bytes(store_path()), util::json::to_text(bound()));
  EXPECT_NE(bound().policy, before_policy);
}

TEST_F(Adapters, APolicyUpdateWithoutAGrantOrOnAnotherConfigurationChangesNothing) {
  grant();
  const struct {
    std::string name;
    std::function<void(store::Saved&)> change;
    std::string text;
  } cases[] = {
      {"the grant lost", [](store::Saved& s) { s.policy.grant.reset(); }, local_test::policy("0.02")},
      {"a text that is no policy", [](store::Saved&) {}, "{\"version\":\"policy/v1\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::Saved before = bound();
    rewrite(c.change);
    // Taken after the case's own change, so the comparison below isolates what the refused
    // proposal did.
    const store::Saved changed = bound();
    const std::string bytes = read_bytes(store_path());
    EXPECT_EQ(propose(c.text).error(), Code::capability_denied);
    EXPECT_EQ(read_bytes(store_path()), bytes);
    EXPECT_EQ(bound(), changed);
    rewrite([&](store::Saved& s) { s = before; });
  }
  // With the grant back in place, only the moved configuration is wrong, and it is reported as
  // invalid_scope and not as a missing capability.
  bound().configuration_revision = kConfiguration + 1;
  EXPECT_EQ(propose(local_test::policy("0.02")).error(), Code::invalid_scope);
}

// A policy update may wait a long time for the counter's lock. The gate must stay usable during
// that wait, and an update that finally gets its number must notice that the gate was latched and
// change nothing.
TEST_F(Adapters, ALatchWhileAPolicyUpdateWaitsForTheCounterIsNotHeldUpAndTheUpdateIsRefused) {
  grant();
  const store::Saved before = bound();
  const std::string bytes = read_bytes(store_path());
  // Another taker of the account's counter holds its lock, so drawing the numbers waits.
  auto acquired = util::fs::FileLock::acquire(std::filesystem::path(store_path()).replace_extension("counter-lock"),
                                              util::fs::LockKind::exclusive, "the test's hold");
  ASSERT_TRUE(acquired);
  // Kept in an optional so the lock can be released in the middle of the test.
  std::optional<util::fs::FileLock> held(std::move(*acquired));
  // Runs on its own thread, because the call does not return while the lock is held. Keep the
  // checks up to the release non-fatal: an early return would destroy this future before the lock,
  // and its destructor waits for the thread.
  auto update = std::async(std::launch::async, [&] { return propose(local_test::policy("0.02")); });
  // Gives the other thread time to reach the lock; the zero-length wait further down confirms that
  // it is still held up there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The latch, the gate and the lane's other work go on meanwhile.
  const auto started = std::chrono::steady_clock::now();
  controller->gate().latch();
  EXPECT_FALSE(controller->gate().enabled());
  EXPECT_EQ(sim.run(pricing->market->read(*pricing)).error(), Code::cancelled);
  // Shows that neither the latch nor the read waited for the lock, which is released only
  // afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(update.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before get(), which would otherwise wait on an update that cannot go on.
  held.reset();
  EXPECT_EQ(update.get().error(), Code::capability_denied);
  EXPECT_EQ(bound(), before);
  EXPECT_EQ(read_bytes(store_path()), bytes);
}

}  // namespace
}  // namespace lane_b::make::pipeline_test
