/*
 * Drives a simulator process from a test: each helper sends JSON to its control port and blocks on
 * the runtime until the answer is in. The gateway and the bearers made over it use the simulator's
 * HTTP address instead. A test reads last_request or last_mutation first, acts, then passes that
 * number as the since argument to see what its action caused.
 */
#include "lane_b/support/make_exchange.hpp"

#include <stdexcept>
#include <thread>

#include "platform/http/client.hpp"
#include "support/control_port.hpp"

namespace lane_b_test {

MakeExchange::MakeExchange()
    : process_({"--seed", "5", "--taker-per-minute", "0", "--custom-rfqs-per-minute", "0"}),
      control_client_(test_support::control_client()) {
  exchange::custom::gateway::GatewayOptions options;
  // Requests go straight to the simulator, whatever proxy the machine has set.
  options.http.use_proxy = false;
  gateway = exchange::custom::gateway::Gateway::make(process_.http_url(), options).value();
}

nlohmann::json MakeExchange::control(const std::string& path, const nlohmann::json& body) {
  return run(test_support::control_request(control_client_, process_.control_url() + path, body));
}

keychain::DeviceKey MakeExchange::create_key() {
  const auto created = control("/keys/create");
  std::string secret = created.at("api_key");
  return keychain::DeviceKey{created.at("key").at("id").get<std::string>(),
                             created.at("account_id").get<std::string>(), util::SecretBuffer::take(secret)};
}

std::shared_ptr<lane_b::make::transport::Bearer> MakeExchange::bearer(const keychain::DeviceKey& key) {
  // The transport gets a duplicate of the key, so the caller keeps its own and can make further
  // transports from it.
  auto made = lane_b::make::transport::Bearer::create(gateway, key.duplicate(), generation.subscribe());
  if (!made) throw std::runtime_error("no transport");
  return std::make_shared<lane_b::make::transport::Bearer>(std::move(*made));
}

std::int64_t MakeExchange::now() { return get("/status").at("now"); }

std::string MakeExchange::offer(int window_s) { return offer_answer(window_s).at("rfq_id"); }

nlohmann::json MakeExchange::offer_answer(int window_s, const std::string& strike) {
  // Rounds down to a whole minute after adding 20 minutes, then adds one more, so the expiry is
  // over 20 and at most 21 minutes ahead. For now = 1,000,000 ms: 2,200,000 rounds down to
  // 2,160,000 and gives 2,220,000.
  const std::int64_t expiry = (now() + 20 * 60'000) / 60'000 * 60'000 + 60'000;
  auto structure = nlohmann::json::parse(R"({"version":"structure/v1","size":"2",
      "assets":[{"asset":"BTCUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"}],
      "payoff":{"sum":[{"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"60000",
                        "payout_usd":"100"}]}})");
  structure["expiry"] = expiry;
  structure["payoff"]["sum"][0]["strike"] = strike;
  return control("/custom/offer", {{"structure", structure}, {"side", "buy"}, {"window_s", window_s}});
}

std::vector<nlohmann::json> MakeExchange::mutations(std::int64_t since) {
  const auto log = get("/custom/mutations?since=" + std::to_string(since));
  return log.at("mutations").get<std::vector<nlohmann::json>>();
}

std::int64_t MakeExchange::last_mutation() {
  const auto all = mutations();
  // An empty log gives 0, the same value that mutations takes by default.
  return all.empty() ? 0 : all.back().at("seq").get<std::int64_t>();
}

std::vector<nlohmann::json> MakeExchange::requests(std::int64_t since) {
  std::vector<nlohmann::json> out;
  const auto log = get("/received?since=" + std::to_string(since));
  for (const auto& e : log.at("received")) {
    // The comparison is strict: with since = 7, entry 7 is left out and entry 8 is kept.
    if (e.at("channel") == "http" && e.at("seq").get<std::int64_t>() > since) out.push_back(e);
  }
  return out;
}

std::int64_t MakeExchange::last_request() {
  const auto log = get("/received").at("received");
  // Takes the last entry of whatever channel, while requests keeps only the HTTP ones.
  return log.empty() ? 0 : log.back().at("seq").get<std::int64_t>();
}

}  // namespace lane_b_test

namespace lane_b_test {

bool eventually(const std::function<bool()>& done) {
  // One generous deadline: a wait ends as soon as its state is there, and a busy machine (the
  // agent programs started under a loaded suite) can take many seconds to get there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a state reached during the final 20 ms sleep.
  return done();
}

}  // namespace lane_b_test
