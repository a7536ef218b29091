#pragma once

// The simulated exchange for the Make lane's tests, with the pieces a test of the Make transport
// and the controller needs around it: a runtime, the custom gateway, device keys, bearer
// transports under a take-invalidation generation, offers routed to the maker, and the read-back
// of the requests and maker mutations the exchange received.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exchange/custom/gateway/gateway.hpp"
#include "keychain/device_key.hpp"
#include "lane_b/make/transport/bearer.hpp"
#include "support/child_process.hpp"
#include "util/async/runtime.hpp"
#include "util/async/watch.hpp"

namespace platform::http {
class Client;
}

namespace lane_b_test {

class MakeExchange {
 public:
  MakeExchange();

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // POST on the control port (GET with a null body); the answer's JSON.
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json get(const std::string& path) { return control(path, nullptr); }

  const std::string& http_url() const { return process_.http_url(); }
  const std::string& ws_url() const { return process_.ws_url(); }

  keychain::DeviceKey create_key();
  // A transport of `key` under the present generation.
  std::shared_ptr<lane_b::make::transport::Bearer> bearer(const keychain::DeviceKey& key);

  // The exchange's time now.
  std::int64_t now();
  // A simulated requester's RFQ routed to the maker (a BTC digital, window `window_s`); its id.
  std::string offer(int window_s = 60);
  // The same with the digital's strike `strike`; the control port's whole answer ("rfq_id",
  // "routed" and the "offer" as routed).
  nlohmann::json offer_answer(int window_s = 60, const std::string& strike = "60000");
  // The maker mutations the exchange received since `since` (their seq), oldest first.
  std::vector<nlohmann::json> mutations(std::int64_t since = 0);
  std::int64_t last_mutation();
  // The HTTP requests received since `seq`.
  std::vector<nlohmann::json> requests(std::int64_t since);
  std::int64_t last_request();

  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  util::async::Watch<std::uint64_t> generation{1};
  std::shared_ptr<exchange::custom::gateway::Gateway> gateway;

 private:
  test_support::SimulatorProcess process_;
  // One client for every control request: each new client reads the system's trust store again.
  std::shared_ptr<platform::http::Client> control_client_;
};

}  // namespace lane_b_test

namespace lane_b_test {

// Waits (real time, at most 60 s) until `done` holds.
bool eventually(const std::function<bool()>& done);

}  // namespace lane_b_test
