/*
 * Requests pass through one function: the hook runs first, then a queued reply for the target is
 * used if there is one, and otherwise the answer is built from the stored settings and capability.
 * A write must name the current versions; it then changes the settings, raises one version and
 * returns the result. One mutex guards the stored state, the queue and the hook, so a test can
 * change them while the server runs. The counts come from the server's own record and so include
 * requests answered from the queue.
 */
#pragma once

// A stateful stand-in for the exchange's loss-limit endpoints on a loopback server: the catalog
// with the capability, the settings, and the three writes with compare-and-set on versions. A test
// can replace the capability, queue its own replies for the next request to a path, run a hook as
// each request arrives, and count the requests that arrived.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "maker_loss/fixtures.hpp"
#include "support/loopback_http.hpp"

namespace maker_loss::fixtures {

class FakeLossExchange {
 public:
  // The handler captures this and reads the other members, so the server is built after them, as
  // the declaration order ensures.
  FakeLossExchange() : settings_(fixtures::settings()), capability_(fixtures::capability()),
                       server_([this](const loopback::Received& r) { return answer(r); }) {}

  std::string base() const { return server_.base() + "/v1"; }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.received()) n += (r.method == method && r.target == "/v1" + path) ? 1 : 0;
    return n;
  }
  // Counts anything but a GET, including writes refused with 409, so zero means that no write was
  // even tried.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : server_.received()) n += r.method != "GET" ? 1 : 0;
    return n;
  }

  // None: the catalog has no loss-limit capability.
  void set_capability(std::optional<nlohmann::json> capability) {
    std::lock_guard lock(mutex_);
    capability_ = std::move(capability);
  }
  nlohmann::json settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  // A queued reply is used once, for whichever method asks for the path; several for one path go
  // out in the order queued.
  void queue(std::string path, loopback::Reply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back({"/v1" + path, std::move(reply)});
  }
  void on_request(std::function<void(const loopback::Received&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  static loopback::Reply conflict(std::string rule) {
    return loopback::json_reply(409, nlohmann::json({{"code", "conflict"}, {"detail", "stale"}, {"rule", rule}}).dump());
  }

  loopback::Reply answer(const loopback::Received& r) {
    // The hook is copied under the lock but called outside it, so it may itself call settings() or
    // queue() without deadlock.
    std::function<void(const loopback::Received&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(r);
    std::lock_guard lock(mutex_);
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (it->first == r.target) {
        loopback::Reply reply = std::move(it->second);
        queued_.erase(it);
        return reply;
      }
    }
    if (r.target == "/v1/catalog") {
      nlohmann::json catalog = {{"capabilities", nlohmann::json::object()}};
      if (capability_) catalog["capabilities"]["maker_loss_limits"] = *capability_;
      return loopback::json_reply(200, catalog.dump());
    }
    if (r.method == "GET") return loopback::json_reply(200, settings_.dump());
    const nlohmann::json body = nlohmann::json::parse(r.body);
    // Both versions are checked before anything changes, the policy's first; if both are stale,
    // the conflict names the policy version.
    if (body["expected_policy_version"] != settings_["policy_version"]) return conflict("maker_loss_policy_version");
    if (body.contains("expected_state_version") && body["expected_state_version"] != settings_["state_version"]) {
      return conflict("maker_loss_state_version");
    }
    if (r.target == "/v1/maker-loss-settings") {
      settings_["policy"] = body["policy"];
      bump("policy_version");
    } else {
      if (r.target == "/v1/maker-loss-resume") {
        auto& latches = settings_["utilization"]["latches"];
        // Keeps the latches the request does not name; an id that matches none is ignored.
        nlohmann::json kept = nlohmann::json::array();
        for (auto& latch : latches) {
          bool named = false;
          for (const auto& id : body["incident_ids"]) named = named || latch["incident_id"] == id;
          if (!named) kept.push_back(latch);
        }
        latches = kept;
      } else {
        // Any other write counts as a reset and raises every epoch by one, 2 becoming 3, without
        // reading the list in the body.
        for (auto& epoch : settings_["utilization"]["drawdown_epochs"]) {
          epoch["epoch"] = epoch["epoch"].get<std::uint64_t>() + 1;
        }
      }
      bump("state_version");
    }
    const nlohmann::json ack = {{"update_id", body["update_id"]}, {"settings", settings_}};
    return loopback::json_reply(200, ack.dump());
  }

  // Writes the new number in both places, since settings whose utilization carries another version
  // are refused as inconsistent. The caller holds the mutex.
  void bump(const char* key) {
    const std::uint64_t next = settings_[key].get<std::uint64_t>() + 1;
    settings_[key] = next;
    settings_["utilization"][key] = next;
  }

  mutable std::mutex mutex_;
  nlohmann::json settings_;
  std::optional<nlohmann::json> capability_;
  std::deque<std::pair<std::string, loopback::Reply>> queued_;
  std::function<void(const loopback::Received&)> hook_;
  loopback::Server server_;  // last: stopped first
};

}  // namespace maker_loss::fixtures
