#pragma once

// A signed-in core over the simulated exchange, with a Take session beside it: what
// "take_action" and the compile validator run against. The core's exchange client is a stand-in
// whose snapshot the test sets; the session's requests reach the simulated exchange with a key it
// issued.

#include <memory>
#include <string>

#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "lane_b/take/take_fixture.hpp"
#include "lib/commands/take_commands.hpp"

namespace take_test {

struct CoreTake {
  CoreTake() {
    key = sim.create_key();
    allow_take(true);
    signed_in = h.sign_in(key.duplicate()).has_value();
    core = h.core.get();
    shared = std::make_shared<core::LockedCore>(std::move(h.core));
    exchange::custom::gateway::GatewayOptions options;
    options.clock = &clock;
    options.http.use_proxy = false;
    session = lane_b::take::Session::create(sim.http_url(), dir.path() / "lane-b-take" / "real", options)
                  .value();
    expiry = (sim.now() + 20 * 60'000) / 60'000 * 60'000 + 60'000;
  }

  // The connection up, the device key the exchange's, the custom market open (or not) to taking,
  // BTC offered on a grid of 0.5.
  void allow_take(bool allowed) {
    const std::string id = *key.key_id;
    h.exchange->change([&](exchange::ExchangeSnapshot& s) {
      s.connection = exchange::ConnectionState::connected;
      s.device_key_id = id;
      exchange::custom::Capabilities custom;
      custom.available = allowed;
      custom.take_allowed = allowed;
      s.custom.edit().capability = custom;
      s.take_assets.edit() = {lane_b::take::TakeAsset{
          {"BTCUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"}, std::string("0.5")}};
    });
  }

  util::Result<lane_b::take::View> act(lane_b::take::Input input) {
    return h.run(lib::commands::take_action_with(shared, session, std::move(input)));
  }
  std::string answer(lane_b::take::Input input) {
    auto view = act(std::move(input));
    return view ? std::string() : view.error();
  }

  lane_b_test::MakeExchange sim;
  core_test::Harness h;
  util::async::ManualClock clock;
  util_test::TempDir dir;
  keychain::DeviceKey key;
  bool signed_in = false;
  core::Core* core = nullptr;
  std::shared_ptr<core::LockedCore> shared;
  std::shared_ptr<lane_b::take::Session> session;
  std::int64_t expiry = 0;
};

}  // namespace take_test
