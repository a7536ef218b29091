#pragma once

// The Make pipeline of one signed-in account: a real core over the test stand-in of the exchange
// connection (whose snapshot the test sets), a Make session bound to a device key of the
// simulated exchange with its gate opened directly, and a bound store holding one routed RFQ of
// the simulator as an inbox item. The session's server clock answers what the test sets;
// `refresh_market` moves it, and the BTC price, to the simulator's time now.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/dependencies.hpp"
#include "lane_b/make/local_fixture.hpp"
#include "lane_b/make/pipeline_setup.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::pipeline_test {

namespace orchestration = agent::rfq::orchestration;
using local_test::read_bytes;

inline constexpr std::uint64_t kConfiguration = 3;
inline const std::string kToken = std::string(64, 'a');

// Server time as the test sets it.
class SetClock final : public dependencies::Clock {
 public:
  std::atomic<std::int64_t> server{0};
  std::optional<std::int64_t> now(const exchange::ExchangeSnapshot&) const override {
    const auto value = server.load();
    if (value <= 0) return std::nullopt;
    return value;
  }
};

class Pipeline : public ::testing::Test {
 protected:
  lane_b_test::MakeExchange sim;
  core_test::Harness h;
  util_test::TempDir dir;
  keychain::DeviceKey key = sim.create_key();
  std::string account = *key.account_id;
  std::shared_ptr<core::LockedCore> core;
  Session session = Session::create(dir.path() / "lane-b-make");
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::shared_ptr<controller::Controller> controller;
  Facts facts;
  std::string rfq_id;

  void SetUp() override {
    facts = runtime::empty_facts(account, types::Flavor::real);
    facts.capabilities = local_test::open_capabilities();
    facts.make_available = true;
    facts.connected = true;
    facts.stopped = false;

    h.exchange->change([&](exchange::ExchangeSnapshot& s) {
      s.connection = exchange::ConnectionState::connected;
      s.connection_healthy = true;
      s.device_key_id = *key.key_id;
      exchange::custom::Capabilities custom = local_test::open_capabilities();
      s.custom.edit().capability = custom;
      s.take_assets.edit() = {take::TakeAsset{kBtcContext, std::string("0.01")}};
      s.catalog_generation = 1;
      s.feed_status = {exchange::FeedState{"BTCUSDT", exchange::FeedLiveness::live, "", 1}};
    });
    ASSERT_TRUE(h.sign_in(key.duplicate()));
    core = std::make_shared<core::LockedCore>(std::move(h.core));

    session.shared().clock = clock;
    session.shared().gateway = sim.gateway;
    session.bind_credential(sim.runtime, key, sim.generation.subscribe(), nullptr, types::Flavor::real);
    controller = session.controller(sim.runtime, facts).value();
    open_gate();
    refresh_market();

    rfq_id = sim.offer();
    store::Saved saved;
    // Revisions from the account's counter, the configuration's among them.
    for (std::uint64_t drawn = 0; drawn < kConfiguration;) drawn = store::identity_number(store_path()).value();
    saved.configuration_revision = kConfiguration;
    saved.settings.mode = types::HandlingMode::automatic;
    saved.settings.limits.allowed_assets = {"BTCUSDT"};
    saved.settings.limits.max_size = "2";
    saved.inbox.emplace(rfq_id, routed(rfq_id));
    saved.revision = store::identity_number(store_path()).value();
    ASSERT_TRUE(store::save(store_path(), saved));
    session.shared().bound = Bound{saved, account, false, types::Flavor::real};
  }

  // An item of the routed RFQ `id`, received, matched and handled automatically.
  types::InboxItem routed(const std::string& id) {
    types::InboxItem item;
    item.request_token = kToken;
    item.rfq_id = id;
    item.offer = sim.run(sim.bearer(key)->rfq(id)).value().entry.offer;
    item.status = types::InboxStatus::received;
    item.matching_subscription_ids = {"sub-1"};
    item.mode = types::HandlingMode::automatic;
    return item;
  }

  // Publication enabled for the gate's current epoch, as a sync and Resume would leave it.
  void open_gate() {
    auto& gate = controller->gate();
    const lifecycle::Binding binding{account, *key.key_id, 1, kConfiguration};
    const std::int64_t now = sim.now();
    ASSERT_TRUE(gate.complete(gate.epoch(), binding, now, now + 60'000, std::chrono::steady_clock::now()));
    ASSERT_TRUE(gate.resume(binding, now));
  }

  // The server clock and a fresh BTC price at the simulator's time now.
  void refresh_market(const std::string& price = "60000") {
    const std::int64_t now = sim.now();
    clock->server = now;
    h.exchange->change([&](exchange::ExchangeSnapshot& s) {
      s.source_prices["BTCUSDT"] = exchange::SourcePrice{"binance-spot", price, 1, now};
      s.server_clock = exchange::ServerClock{now, std::chrono::steady_clock::now()};
      s.last_live_message.reset();
    });
  }

  std::filesystem::path store_path() const { return store::path(dir.path() / "lane-b-make", types::Flavor::real, account); }
  store::Saved& bound() { return session.shared().bound->saved; }
  types::InboxItem& item() { return bound().inbox.at(rfq_id); }

  // Changes the bound store and its file alike, under the store's lock, as a job that is still
  // ending may save beside it.
  void rewrite(const std::function<void(store::Saved&)>& change) {
    auto guard = sim.run(session.shared().bound_lock.lock());
    change(bound());
    ASSERT_TRUE(store::save(store_path(), bound()));
  }

  // One reviewed subscription matching the simulator's offers, the lane handling them in `mode`;
  // the item's request token cleared, so that the next snapshot projects it afresh.
  void review_subscription(types::HandlingMode mode) {
    rewrite([mode](store::Saved& s) {
      const auto subscription = reviewed_subscription();
      s.subscriptions.emplace(subscription.id, subscription);
      s.settings.mode = mode;
      s.inbox.begin()->second.request_token.clear();
    });
  }

  std::expected<active::Priced, types::MakeError> price(const std::string& token = kToken) {
    return sim.run(session.pricing(sim.runtime, rfq_id, token, core, facts));
  }
};

}  // namespace lane_b::make::pipeline_test
