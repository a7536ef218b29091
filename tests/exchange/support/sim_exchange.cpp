/*
 * Talks to the simulator process through its control port. Keys and the read-back of received
 * entries all go through `control`, which blocks the calling thread until the answer is there;
 * `eventually` is the polling loop for effects that arrive later.
 */
#include "exchange/support/sim_exchange.hpp"

#include <stdexcept>
#include <thread>

#include "platform/http/client.hpp"
#include "support/control_port.hpp"
#include "util/async/runtime.hpp"

namespace exchange::testing {

SimExchange::SimExchange(util::async::Runtime& runtime)
    : runtime_(runtime),
      process_({"--taker-per-minute", "0"}),
      control_client_(test_support::control_client()) {}

nlohmann::json SimExchange::control(const std::string& path, const nlohmann::json& body) {
  return runtime_.block_on(test_support::control_request(control_client_, process_.control_url() + path, body));
}

keychain::DeviceKey SimExchange::create_key() {
  const auto created = control("/keys/create", nlohmann::json::object());
  // A named, non-const string, because `take` is handed the variable itself rather than a
  // temporary.
  std::string secret = created.at("api_key");
  return keychain::DeviceKey{created.at("key").at("id").get<std::string>(),
                             created.at("account_id").get<std::string>(),
                             util::SecretBuffer::take(secret)};
}

nlohmann::json SimExchange::received() { return control("/received").at("received"); }

std::vector<nlohmann::json> SimExchange::received(const std::string& channel) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : received()) {
    // An entry without a channel counts as "", so it is left out of any named channel.
    if (entry.value("channel", "") == channel) out.push_back(entry);
  }
  return out;
}

bool SimExchange::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                             const std::function<void()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition met during the final sleep still counts; with a limit of zero
  // this is the only check.
  return done();
}

}  // namespace exchange::testing
