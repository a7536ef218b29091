#pragma once

// The simulated exchange as a child process on 127.0.0.1 (ports chosen by the system), with its
// control port: keys, refusals, socket drops and closes, planned answers, and the read-back of
// everything it received.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "keychain/device_key.hpp"
#include "support/child_process.hpp"

namespace util::async {
class Runtime;
}  // namespace util::async
namespace platform::http {
class Client;
}  // namespace platform::http

namespace exchange::testing {

class SimExchange {
 public:
  explicit SimExchange(util::async::Runtime& runtime);

  const std::string& ws_url() const { return process_.ws_url(); }
  const std::string& http_url() const { return process_.http_url(); }

  // POST (or GET when `body` is null) on the control port; the answer's JSON.
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr);

  // A new device key of the simulated account.
  keychain::DeviceKey create_key();

  // Everything received so far (upgrades, frames, HTTP requests), oldest first.
  nlohmann::json received();
  // The received entries of one channel ("upgrade", "ws", "http").
  std::vector<nlohmann::json> received(const std::string& channel);

  // Waits (real time, at most `limit`) until `done` holds, calling `step` between checks.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const std::function<void()>& step = {});

 private:
  util::async::Runtime& runtime_;
  test_support::SimulatorProcess process_;
  // One client for every control call: a new one reads the system's trust store each time,
  // which costs more than the call itself.
  std::shared_ptr<platform::http::Client> control_client_;
};

}  // namespace exchange::testing
