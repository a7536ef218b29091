#pragma once

// The simulated exchange as a child process on 127.0.0.1 (ports chosen by the system), with its
// control port: keys, refusals, socket drops and closes, planned answers, and the read-back of
// everything it received.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "keychain/device_key.hpp"

namespace util::async {
class Runtime;
}  // namespace util::async

namespace exchange::testing {

class SimExchange {
 public:
  explicit SimExchange(util::async::Runtime& runtime);
  ~SimExchange();
  SimExchange(const SimExchange&) = delete;
  SimExchange& operator=(const SimExchange&) = delete;

  const std::string& ws_url() const { return ws_url_; }
  const std::string& http_url() const { return http_url_; }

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
  pid_t pid_ = -1;
  int out_ = -1;
  std::string ws_url_;
  std::string http_url_;
  std::string control_url_;
};

}  // namespace exchange::testing
