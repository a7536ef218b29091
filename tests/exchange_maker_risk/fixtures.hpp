/*
 * Builds JSON records that agree with each other: `settings` wraps a policy and a utilization
 * carrying the same version, and `policy` fills its horizons from `bucket`. Version 0 stands for
 * no policy set, and each builder that takes a version switches its dependent fields to null or
 * "unset" for it. Tests change single fields of the result to get a faulty record.
 */
#pragma once

// Valid maker risk records to start each case from.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace exchange_maker_risk::fixtures {

inline nlohmann::json bucket(std::uint64_t above = 5, std::uint64_t below = 5) {
  return {{"above", above}, {"below", below}, {"gross_fill_limit", nullptr}};
}

// `above` reaches all six horizons of BTCUSDT while `below` stays at 5, so `policy(6)` differs
// from `policy()` only in the `above` values.
inline nlohmann::json policy(std::uint64_t above = 5) {
  nlohmann::json horizons = nlohmann::json::object();
  for (const char* h : {"60", "300", "900", "3600", "14400", "86400"}) horizons[h] = bucket(above);
  return {{"schema_version", "lane-a-maker-risk-v1"},
          {"scope", "lane_a_maker"},
          {"default_asset_action", "deny"},
          {"rolling_window_s", 3600},
          {"account_gross_fill_limit", nullptr},
          {"assets", {{"BTCUSDT", horizons}}}};
}

inline nlohmann::json quota() {
  return {{"limit", nullptr}, {"filled_quantity", 0}, {"remaining_quantity", nullptr}};
}

// With version 0 the enforcement is "unset" and the window null; any other version gives
// "enforced" and 3600, the same window as in `policy`.
inline nlohmann::json utilization(std::uint64_t version) {
  return {{"as_of", 1'700'000'000'000},
          {"policy_version", version},
          {"enforcement", version == 0 ? "unset" : "enforced"},
          {"reason", nullptr},
          {"rolling_window_s", version == 0 ? nlohmann::json(nullptr) : nlohmann::json(3600)},
          {"window_start_exclusive", nullptr},
          {"coverage",
           {{"status", "complete"},
            {"source", "durable_binary_fills"},
            {"from_exclusive", nullptr},
            {"through_inclusive", nullptr}}},
          {"account", quota()},
          {"buckets", nlohmann::json::array()}};
}

// `policy_value` is ignored for version 0, where both the policy and `updated_at` are null.
inline nlohmann::json settings(std::uint64_t version, nlohmann::json policy_value = policy()) {
  return {{"policy_version", version},
          {"policy", version == 0 ? nlohmann::json(nullptr) : policy_value},
          {"updated_at", version == 0 ? nlohmann::json(nullptr) : nlohmann::json(1'700'000'000'000)},
          {"utilization", utilization(version)}};
}

// An error body as the exchange sends it with a refusal; "validation" names the field and rule.
inline nlohmann::json error_body(const std::string& code) {
  nlohmann::json body = {{"code", code}, {"detail", "refused"}};
  if (code == "validation") {
    body["field"] = "policy";
    body["rule"] = "schema";
  }
  return body;
}

}  // namespace exchange_maker_risk::fixtures
