/*
 * Builds the requests that gateway tests send and the JSON that their scripted server answers
 * with. The maker answers are composed from the inside out: losses goes into maker_quote, that
 * into entry, and entry into quotes_page. Each call returns a new value, so a test can change one
 * member without touching another test's data.
 */
#pragma once

// Shared pieces of the gateway tests: commands built on the recorded fixtures, and the JSON of the
// maker-side answers.

#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom/gateway/command.hpp"
#include "exchange/custom/structure.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::gateway::test {

inline Structure structure() {
  auto status = fixtures::load("ws_custom_rfq_status_open");
  // The result is dereferenced without a check, so the recorded status must hold a structure that
  // decodes.
  return *util::json::decode<Structure>(status["contract"]["structure"]);
}

// The defaults pass the payload schema, with a window of 300 under the limit of 600 and no premium
// limit. Tests copy this value and spoil one member.
inline Rfq rfq(std::uint64_t update_id = 17, std::string client_id = "my-rfq-1") {
  return Rfq{update_id, std::move(client_id), "compete", structure(), Side::buy, 300, std::nullopt};
}

// Returned as text because maker_quote splices it into a larger JSON literal before parsing.
inline std::string losses() { return R"({"buyer_max_loss_usd":"3.25","seller_max_loss_usd":"21.75"})"; }

inline nlohmann::json maker_quote(const std::string& rfq_id = "rfq_1") {
  // The id is pasted in unescaped, so a quote or backslash in it would break the literal. The
  // amounts agree with each other: the seller's loss of 21.75 plus the fee of 0.0325 gives the
  // collateral of 21.7825.
  return nlohmann::json::parse(R"({"rfq_id":")" + rfq_id + R"(","quote_id":"q_1","version":2,"side":"sell",
    "premium_usd":"3.25","valid_until":1767224600000,"losses":)" + losses() + R"(,
    "maker_fee_usd":"0.0325","required_collateral_usd":"21.7825","locked_usd":"0",
    "status":"live","reason":null,"updated_at":1767224500000})");
}

inline nlohmann::json entry(const std::string& rfq_id = "rfq_1", bool with_quote = true) {
  auto offer = fixtures::load("ws_custom_rfq_offer_routed");
  // Offer and quote must carry the same id, so the recorded one is overwritten.
  offer["rfq_id"] = rfq_id;
  return nlohmann::json{{"offer", offer},
                        {"status", "open"},
                        {"reason", nullptr},
                        {"quote", with_quote ? maker_quote(rfq_id) : nlohmann::json(nullptr)}};
}

inline nlohmann::json quotes_page(std::int64_t as_of, std::int64_t expires_at,
                                  nlohmann::json entries = nlohmann::json::array({entry()})) {
  // The totals are fixed and describe the default page: one offer with one live quote that needs
  // 21.7825. They do not follow other entries passed in.
  return nlohmann::json{{"as_of", as_of},
                        {"snapshot_expires_at", expires_at},
                        {"next_cursor", nullptr},
                        {"totals",
                         {{"live_quote_count", 1},
                          {"open_offer_count", 1},
                          {"live_quote_required_collateral_usd", "21.7825"},
                          {"live_quote_locked_usd", "0"}}},
                        {"entries", std::move(entries)}};
}

// Mind the order of the string arguments: open_collateral comes before locked, though the JSON
// lists them the other way round. By default locked equals open collateral plus live locked, 10 =
// 10 + 0.
inline nlohmann::json risk(std::int64_t as_of, std::int64_t expires_at, std::string open_collateral = "10",
                           std::string locked = "10", std::string live_locked = "0",
                           std::string live_required = "5") {
  return nlohmann::json{{"as_of", as_of},
                        {"snapshot_expires_at", expires_at},
                        {"balance_available_usd", "100"},
                        {"balance_locked_usd", locked},
                        {"open_custom_position_collateral_usd", open_collateral},
                        {"live_quote_count", 1},
                        {"live_quote_required_collateral_usd", live_required},
                        {"live_quote_locked_usd", live_locked}};
}

inline nlohmann::json subscription(bool enabled) {
  // A braced list becomes an object only when each element is a pair starting with a string, so
  // the plain strings under assets and block_kinds become arrays. The answer nests its filters,
  // while a subscription request carries the same keys flat.
  return nlohmann::json{{"subscription_id", "s_1"},
                        {"version", 1},
                        {"filters",
                         {{"description", "BTC digitals"},
                          {"assets", {"BTCUSDT"}},
                          {"allow_combinations", false},
                          {"block_kinds", {"digital", "call_spread"}},
                          {"min_expiry_ms", 900000},
                          {"max_expiry_ms", 86400000},
                          {"max_payout_usd", "1000"},
                          {"rfqs_per_second", 2}}},
                        {"enabled", enabled},
                        {"created_at", 1767224400000},
                        {"updated_at", 1767224400000}};
}

inline nlohmann::json error_body(std::string code, std::optional<std::string> rule = std::nullopt) {
  nlohmann::json body{{"code", code}, {"detail", "refused"}};
  if (rule) body["rule"] = *rule;
  // A validation error also names a field and always has a rule: the caller's if given, else
  // asset_set. Other codes get a rule only on request.
  if (code == "validation") {
    body["field"] = "structure";
    if (!rule) body["rule"] = "asset_set";
  }
  return body;
}

}  // namespace exchange::custom::gateway::test
