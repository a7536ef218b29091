#pragma once

// The pieces of the Take lane's tests: a session on a temporary folder and a manual clock, the
// admissions it acts under, drafts, and the saved file of the test account.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lane_b/take/session.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace take_test {

// A BTC digital of size 2 ending at `expiry`.
inline exchange::custom::Structure btc_digital(std::int64_t expiry, const std::string& strike = "60000") {
  auto value = nlohmann::json::parse(R"({"version":"structure/v1","size":"2",
      "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","payout_usd":"100"}]}})");
  value["expiry"] = expiry;
  value["payoff"]["sum"][0]["strike"] = strike;
  return util::json::decode<exchange::custom::Structure>(value).value();
}

inline lane_b::take::Draft draft(std::int64_t expiry, std::string description = "BTC stays above 60k") {
  return lane_b::take::Draft{btc_digital(expiry), exchange::custom::Side::buy, 60, std::nullopt,
                             std::move(description)};
}

// A session whose gateway points at `base_url`, on `clock`, under a temporary folder.
struct Lane {
  Lane(util::async::Runtime& runtime, const std::string& base_url, const util::async::Clock& clock,
       std::filesystem::path folder)
      : runtime_(runtime), base_(base_url), clock_(clock), folder_(std::move(folder)) {
    restart();
  }

  // A new session over the same folder, as after a restart of the application.
  void restart() {
    exchange::custom::gateway::GatewayOptions options;
    options.clock = &clock_;
    options.http.use_proxy = false;
    session = lane_b::take::Session::create(base_, folder_, options).value();
  }

  lane_b::take::Admission admission() const {
    exchange::custom::Capabilities capability;
    capability.available = true;
    capability.take_allowed = true;
    return lane_b::take::Admission{capability, key.duplicate(), account, {}, generation.subscribe(),
                                   nullptr};
  }

  util::Result<lane_b::take::View> act(lane_b::take::Input input) {
    const auto admitted = admission();
    return runtime_.block_on(session->run(std::move(input), admitted));
  }

  std::filesystem::path file() const { return session->file_of(account); }

  util::async::Runtime& runtime_;
  std::string base_;
  const util::async::Clock& clock_;
  std::filesystem::path folder_;
  std::string account = "acct-1";
  keychain::DeviceKey key{std::string("key-1"), std::string("acct-1"), util::SecretBuffer(std::string("s"))};
  util::async::Watch<std::uint64_t> generation{std::uint64_t{1}};
  std::shared_ptr<lane_b::take::Session> session;
};

}  // namespace take_test
