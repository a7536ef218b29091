#pragma once

// The Make lane the Make benchmarks run on: the simulated exchange on 127.0.0.1, the real core
// signed in to it with a device key and a Make session bound to that key, its store in a folder of
// the benchmark's own. A benchmark derives its lane from `MakeLane` and reaches the one it made
// through `lane<Lane>()`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/real/real_exchange.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/async/clock.hpp"

namespace bench {

// Says why the benchmark cannot go on and stops it; each benchmark program says it its own way.
[[noreturn]] void fail(const std::string& why);

inline core::AppSnapshot app_snapshot(util::async::Runtime& runtime, const std::shared_ptr<core::LockedCore>& core) {
  return runtime.block_on([](std::shared_ptr<core::LockedCore> c) -> boost::asio::awaitable<core::AppSnapshot> {
    auto guard = co_await c->mutex.lock();
    co_return c->core->snapshot();
  }(core));
}

struct MakeLane {
  lane_b_test::MakeExchange sim;
  util::async::Runtime& runtime = sim.runtime;
  std::filesystem::path dir;
  keychain::DeviceKey key = sim.create_key();
  std::shared_ptr<exchange::real::RealExchange> client;
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> control = agent::AgentControl::create();
  lane_b::make::Session session = lane_b::make::Session::create("/nonexistent");

  MakeLane() = default;
  MakeLane(const MakeLane&) = delete;
  MakeLane& operator=(const MakeLane&) = delete;
  ~MakeLane() { close(); }

  // The client connects through `ws_url` and `http_url`, the core signs in with the lane's key
  // and the session, its store under `dir` and reading `monotonic` when given, is bound to it.
  void sign_in(const std::string& ws_url, const std::string& http_url,
               util::async::Clock* monotonic = nullptr) {
    exchange::real::Options options;
    options.http.use_proxy = false;
    client = exchange::real::RealExchange::create(runtime, ws_url, http_url, options).value();
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(),
        std::make_unique<core_test::MemoryKeyStore>(std::make_shared<core_test::KeyStoreState>()),
        std::make_unique<core_test::MemorySignOutIntent>(std::make_shared<core_test::MarkerState>()), client,
        "Bench laptop");
    if (!made->begin_sign_in()) fail("sign-in refused");
    if (auto done = runtime.block_on(made->finish_sign_in(key.duplicate())); !done) fail(done.error());
    core = std::make_shared<core::LockedCore>(std::move(made));
    session = lane_b::make::Session::with_gateway(dir / "lane-b-make", http_url).value();
    if (monotonic) session.with_monotonic_clock(*monotonic);
    session.attach_agent(*control);
    session.bind_credential(runtime, key, core->core->take_invalidation(), client,
                            lane_b::make::types::Flavor::real);
  }

  // Whether the connection became ready (connected, its catalog and positions read, no custom
  // reconciliation pending) with `also` true of its snapshot.
  bool connected(const std::function<bool(const exchange::ExchangeSnapshot&)>& also) const {
    return lane_b_test::eventually([&] {
      const auto m = *client->subscribe().borrow();
      return m.connection == exchange::ConnectionState::connected && m.catalog_generation != 0 &&
             m.positions_generation == m.catalog_generation && !m.custom->reconciliation_pending && also(m);
    });
  }

  // Resume for the account of `facts` under the current binding: publication opens.
  void resume(const lane_b::make::Facts& facts) {
    auto controller = session.controller(runtime, facts).value();
    const auto m = *client->subscribe().borrow();
    const lane_b::make::lifecycle::Binding binding{facts.account_id, *key.key_id, m.catalog_generation,
                                                   session.shared().bound->saved.configuration_revision};
    if (!controller->gate().resume(binding, 0)) fail("Resume was refused");
  }

  // Unbinds the session, disconnects the client and removes the folder, once. A lane whose own
  // members the session or the connection still use calls it first in its own destructor.
  void close() {
    if (closed_) return;
    closed_ = true;
    session.clear_credential();
    runtime.block_on(client->disconnect());
    std::filesystem::remove_all(dir);
  }

 private:
  bool closed_ = false;
};

// The benchmark's one lane, made on first use.
template <typename Lane>
Lane& lane() {
  static Lane made;
  return made;
}

}  // namespace bench
