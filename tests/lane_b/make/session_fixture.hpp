#pragma once

// A Make session against the simulated exchange, as the application runs it: the real core signed
// in with a device key of the simulator over its real exchange client, the session bound to that
// key and client, the agent control attached, the session's own waits on a manual clock, its files
// in a temporary folder.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/real/real_exchange.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {

using ObserveReply = std::expected<std::optional<types::MakeSnapshot>, types::MakeError>;

inline const types::MakeError kStepUnavailable(types::ErrorCode::unavailable,
                                           "Make is unavailable. Check exchange access and reconciliation.");
inline constexpr std::string_view kRetryingNotice =
    "Exchange status checks are unavailable. Make stays paused; retrying.";
inline constexpr std::string_view kSyncedNotice =
    "Exchange sync complete. Explicit Resume is required before Make can publish.";

class SessionFixture : public ::testing::Test {
 protected:
  // Before the simulator's runtime: the runtime stops and awaits the session's tasks and jobs,
  // which read the clock, before the clock goes.
  util::async::ManualClock clock;
  lane_b_test::MakeExchange sim;
  util::async::Runtime& runtime = sim.runtime;
  util_test::TempDir dir;
  keychain::DeviceKey key = sim.create_key();
  std::string account = *key.account_id;
  std::shared_ptr<exchange::real::RealExchange> client;
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  Session session = Session::create(dir.path() / "lane-b-make");

  void SetUp() override {
    sign_in();
    if (HasFatalFailure()) return;
    session = Session::with_gateway(dir.path() / "lane-b-make", sim.http_url()).value();
    session.with_monotonic_clock(clock);
    session.attach_agent(*control);
    bind();
    ASSERT_TRUE(connected()) << market().to_text();
  }

  void TearDown() override {
    session.clear_credential();
    if (client) runtime.block_on(client->disconnect());
  }

  // A new exchange client and the core signed in with the key over it.
  void sign_in() {
    exchange::real::Options options;
    options.http.use_proxy = false;
    client = exchange::real::RealExchange::create(runtime, sim.ws_url(), sim.http_url(), options).value();
    auto made = std::make_unique<core::Core>(std::make_shared<core_test::FakeAuth>(),
                                             std::make_unique<core_test::MemoryKeyStore>(
                                                 std::make_shared<core_test::KeyStoreState>()),
                                             std::make_unique<core_test::MemorySignOutIntent>(
                                                 std::make_shared<core_test::MarkerState>()),
                                             client, "Test laptop");
    ASSERT_TRUE(made->begin_sign_in());
    const auto signed_in = runtime.block_on(made->finish_sign_in(key.duplicate()));
    ASSERT_TRUE(signed_in) << signed_in.error();
    core = std::make_shared<core::LockedCore>(std::move(made));
  }

  void bind() {
    session.bind_credential(runtime, key, core->core->take_invalidation(), client, types::Flavor::real);
  }

  exchange::ExchangeSnapshot market() { return *client->subscribe().borrow(); }

  // Connected, the catalog and the positions of this connection read, the custom market's history
  // read: what a recovery waits for.
  bool connected() {
    return lane_b_test::eventually([&] {
      const auto m = market();
      return m.connection == exchange::ConnectionState::connected && m.catalog_generation != 0 &&
             m.positions_generation == m.catalog_generation && m.custom->capability &&
             !m.custom->reconciliation_pending && m.device_key_id == key.key_id;
    });
  }

  ObserveReply observe() { return runtime.block_on(session.observe(runtime, core, control)); }

  // One step started in the background.
  std::future<ObserveReply> observe_later() {
    return boost::asio::co_spawn(
        runtime.strand(),
        [](Session s, util::async::Runtime* r, std::shared_ptr<core::LockedCore> c,
           std::shared_ptr<agent::AgentControl> a) -> boost::asio::awaitable<ObserveReply> {
          co_return co_await s.observe(*r, std::move(c), std::move(a));
        }(session, &runtime, core, control),
        boost::asio::use_future);
  }

  Facts facts() {
    auto snapshot = runtime.block_on([](std::shared_ptr<core::LockedCore> c) -> boost::asio::awaitable<core::AppSnapshot> {
      auto guard = co_await c->mutex.lock();
      co_return c->core->snapshot();
    }(core));
    return runtime::facts(snapshot).value();
  }

  controller::Controller& controller() { return *session.controller(runtime, facts()).value(); }

  runtime::State state() {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return copy_of(session.shared().runtime);
  }

  std::optional<std::string> notice() {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return session.shared().runtime.warning;
  }

  // A copy of the bound store, taken under the store's lock, as the session's tasks change it.
  store::Saved stored() {
    auto guard = runtime.block_on(session.shared().bound_lock.lock());
    return session.shared().bound ? session.shared().bound->saved : store::Saved{};
  }

  std::filesystem::path store_path() { return store::path(dir.path() / "lane-b-make", types::Flavor::real, account); }

  // The HTTP requests the simulator received since `since` whose path starts with `prefix`.
  std::size_t requests_to(std::int64_t since, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : sim.requests(since)) {
      if (r.at("path").get<std::string>().starts_with(prefix)) ++n;
    }
    return n;
  }

 private:
  static runtime::State copy_of(const runtime::State& from) {
    runtime::State out;
    out.capacity = from.capacity;
    out.observed_binding = from.observed_binding;
    out.make_available = from.make_available;
    out.recovery = from.recovery;
    out.warning = from.warning;
    out.closed_rfq_ids = from.closed_rfq_ids;
    out.withdrawal_unconfirmed = from.withdrawal_unconfirmed;
    out.marker_on_disk = from.marker_on_disk;
    out.server_clock = from.server_clock;
    out.reconciliation_failed = from.reconciliation_failed;
    out.last_configuration_revision = from.last_configuration_revision;
    out.recovery_not_before = from.recovery_not_before;
    out.recovery_running = from.recovery_running;
    out.last_expiry = from.last_expiry;
    return out;
  }
};

}  // namespace lane_b::make
