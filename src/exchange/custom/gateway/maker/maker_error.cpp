/*
 * Turns a maker failure into its JSON form and recognises the rule names that such a failure may
 * carry. The kind decides the shape: only an exchange refusal gets more than the kind key.
 */
#include "exchange/custom/gateway/maker/maker_error.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace exchange::custom::gateway::maker {

std::string_view name(MakerError::Kind kind) {
  switch (kind) {
    case MakerError::Kind::unsupportedEndpoint: return "unsupportedEndpoint";
    case MakerError::Kind::laneBUnavailable: return "laneBUnavailable";
    case MakerError::Kind::invalidRequest: return "invalidRequest";
    case MakerError::Kind::invalidResponse: return "invalidResponse";
    case MakerError::Kind::unavailable: return "unavailable";
    case MakerError::Kind::exchange: return "exchange";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "unavailable";
}

bool is_maker_rule(std::string_view rule) {
  static constexpr std::array<std::string_view, 15> kRules{
      "not_routed",           "quote_exists",         "quote_version",
      "quote_not_live",       "window_expired",       "request_closed",
      "request_not_found",    "lane_b_unavailable",   "insufficient_funds",
      "idempotency_conflict", "maker_cursor_expired", "maker_cursor_invalid",
      "maker_bearer_required", "subscription_not_found", "maker_live_quote_limit"};
  // The match is exact and case-sensitive, so "Quote_exists" or an empty text is not a rule.
  return std::find(kRules.begin(), kRules.end(), rule) != kRules.end();
}

nlohmann::json to_json(const MakerError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(name(error.kind));
  // For other kinds status, code and rule are left out, even if they hold values.
  if (error.kind == MakerError::Kind::exchange) {
    out["status"] = error.status;
    out["code"] = std::string(name(error.code));
    // A missing rule is still written, as null, so the key is present in each refusal.
    out["rule"] = error.rule ? nlohmann::json(*error.rule) : nlohmann::json(nullptr);
  }
  return out;
}

}  // namespace exchange::custom::gateway::maker
