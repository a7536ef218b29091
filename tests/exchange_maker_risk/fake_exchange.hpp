#pragma once

// A stateful stand-in for the exchange's maker risk settings resource on a loopback server: reads
// answer the stored version and policy, writes are compare-and-set and raise the version by one.
// A test can queue replies of its own for the next GET or PUT, apply a PUT and then hold or drop
// its answer, and see every request that arrived.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange_maker_risk/fixtures.hpp"
#include "support/loopback_http.hpp"

namespace exchange_maker_risk::fixtures {

class FakeExchange {
 public:
  FakeExchange() : server_([this](const loopback::Received& r) { return answer(r); }) {}

  std::string base() const { return server_.base() + "/v1"; }
  std::vector<loopback::Received> received() const { return server_.received(); }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server_.received()) n += r.method == method ? 1 : 0;
    return n;
  }

  void set_version(std::uint64_t version, nlohmann::json policy_value = policy()) {
    std::lock_guard lock(mutex_);
    version_ = version;
    policy_ = version == 0 ? nlohmann::json(nullptr) : std::move(policy_value);
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // The next request of that method gets this reply instead of the stored state's.
  void queue(std::string method, loopback::Reply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back({std::move(method), std::move(reply)});
  }
  // The next PUT is applied, then answered with `reply` (a held or dropped connection).
  void after_apply(loopback::Reply reply) {
    std::lock_guard lock(mutex_);
    after_apply_ = std::move(reply);
  }
  // Runs on the server's thread when a PUT arrives, before it is answered.
  void on_put(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_put_ = std::move(hook);
  }

  nlohmann::json settings_now() const {
    nlohmann::json s = settings(version_, policy_);
    if (version_ != 0 && policy_.is_null()) s["policy"] = nullptr;
    return s;
  }

 private:
  loopback::Reply answer(const loopback::Received& r) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = r.method == "PUT" ? on_put_ : nullptr;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (it->first == r.method) {
        loopback::Reply reply = std::move(it->second);
        queued_.erase(it);
        return reply;
      }
    }
    if (r.method == "GET") return loopback::json_reply(200, settings_now().dump());
    const nlohmann::json update = nlohmann::json::parse(r.body);
    if (update["expected_policy_version"] != version_) {
      return loopback::json_reply(409, nlohmann::json({{"code", "conflict"}, {"detail", "stale"}}).dump());
    }
    ++version_;
    policy_ = update["policy"];
    const nlohmann::json ack = {{"update_id", update["update_id"]}, {"settings", settings_now()}};
    if (after_apply_) {
      loopback::Reply reply = std::move(*after_apply_);
      after_apply_.reset();
      return reply;
    }
    return loopback::json_reply(200, ack.dump());
  }

  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  nlohmann::json policy_ = nullptr;
  std::deque<std::pair<std::string, loopback::Reply>> queued_;
  std::optional<loopback::Reply> after_apply_;
  std::function<void()> on_put_;
  loopback::Server server_;  // last: stopped first
};

inline loopback::Reply held() { return loopback::Reply{"", std::chrono::milliseconds(6'000), false}; }
inline loopback::Reply dropped() { return loopback::Reply{"", std::nullopt, true}; }

}  // namespace exchange_maker_risk::fixtures
