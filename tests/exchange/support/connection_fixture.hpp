#pragma once

// A connected exchange client against the simulated exchange over real sockets on 127.0.0.1, its
// task's timers on a manual clock; what the simulator received is read back through its control
// port.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "exchange/real/real_exchange.hpp"
#include "exchange/support/sim_exchange.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"

namespace exchange::real {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::SimExchange;

class ConnectionFixture : public ::testing::Test {
 protected:
  util::async::ManualClock clock;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  SimExchange sim{runtime};
  std::shared_ptr<RealExchange> client;
  std::string secret;

  void SetUp() override { client = make(); }

  std::shared_ptr<RealExchange> make(Options options = {}) {
    options.clock = &clock;
    options.http.use_proxy = false;
    auto made = RealExchange::create(runtime, sim.ws_url(), sim.http_url(), std::move(options));
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  keychain::DeviceKey key() {
    auto made = sim.create_key();
    secret = std::string(made.secret.view());
    return made;
  }

  util::Status connect() { return connect_with(key()); }

  util::Status connect_with(keychain::DeviceKey k) {
    return run([](std::shared_ptr<RealExchange> c, keychain::DeviceKey k) -> asio::awaitable<util::Status> {
      co_return co_await c->connect(k);
    }(client, std::move(k)));
  }

  ExchangeSnapshot snapshot() { return *client->subscribe().borrow(); }

  // The connection is ready for the sheet lane (its sheet read, sent on a housekeeping tick, was
  // answered) and the catalog lists assets. The manual clock moves 25 ms for every 50 ms of real
  // time, so that the answers to what a tick sent arrive within the connection's readiness limit
  // even on a busy machine; a connection dropped for missing it is dialled again after its
  // back-off, and the wait goes on until one is ready.
  bool ready() {
    return SimExchange::eventually([&] {
      const auto s = snapshot();
      return s.connection == ConnectionState::connected && s.catalog_assets && !s.catalog_assets->empty();
    }, 60s, [&] {
      clock.advance(25ms);
      std::this_thread::sleep_for(30ms);
    });
  }

  std::size_t upgrades() { return sim.received("upgrade").size(); }

  // Moves the manual clock in steps, giving the task real time to act on each.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 125ms) {
    for (auto done = 0ms; done < total; done += step) {
      clock.advance(step);
      std::this_thread::sleep_for(5ms);
    }
  }

  void refuse_upgrades(int status, const nlohmann::json& body, int count = 1000) {
    sim.control("/keys/refuse", {{"status", status}, {"body", body.dump()}, {"count", count}});
  }

  void TearDown() override {
    if (client) run(client->disconnect());
    client.reset();
  }
};

// The frames of one kind the simulated exchange accepted over the WebSocket.
inline std::vector<nlohmann::json> frames(SimExchange& sim, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : sim.received("ws")) {
    if (entry.value("type", "") == type) out.push_back(nlohmann::json::parse(entry.at("text").get<std::string>()));
  }
  return out;
}

}  // namespace exchange::real
