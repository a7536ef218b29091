#pragma once

// Between pricing and publication a Make quote is a draft (its priced terms), a review (what the
// user approves, bound to one draft, one request token and one configuration revision) and the
// risk figures shown with the review, which must still hold when the quote is published.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/rfq/limits/coherent/assessment.hpp"
#include "agent/rfq/limits/quote_risk.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/band.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::make::types {

using agent::rfq::limits::Usd;

struct QuoteDraft {
  std::uint64_t revision = 0;
  std::string terms_hash;
  Usd premium_usd;
  std::int64_t valid_until = 0;  // Unix milliseconds
  std::vector<exchange::custom::Band> bands;

  // Equal in all five members; band texts byte for byte ("50" and "50.0" differ).
  bool operator==(const QuoteDraft&) const = default;

  // Lower-case hexadecimal SHA-256 of {"bands":[{"asset","max_move_bps","ref_price"}…],
  // "premiumUsd","validUntil"} written compactly in exactly that key order.
  static std::string hash_terms(const std::vector<exchange::custom::Band>& bands, Usd premium,
                                std::int64_t valid_until);
};
const util::json::Record<QuoteDraft>& json_record(util::json::Tag<QuoteDraft>);

struct QuoteRiskReview {
  std::uint32_t version = 1;
  std::int64_t as_of = 0;
  Usd balance_usd;
  Usd collateral_usd;
  Usd maker_fee_usd;
  std::string net_premium_usd;  // signed money text
  Usd reservation_usd;
  Usd per_rfq_limit_usd;
  std::string per_rfq_headroom_usd;  // signed money text
  Usd aggregate_exposure_after_usd;
  Usd aggregate_limit_usd;
  std::string aggregate_headroom_usd;  // signed money text
  bool reducing_existing_exposure = false;

  bool operator==(const QuoteRiskReview&) const = default;

  // The figures of a successful coherent assessment of the quote whose risk terms are `risk`.
  static QuoteRiskReview from_assessment(const agent::rfq::limits::QuoteRisk& risk,
                                         const agent::rfq::limits::coherent::Assessment& assessment);

  // Whether these reviewed figures still authorise publication at server time `now`: both forms
  // are version 1, now lies in [asOf, asOf + 60 s) without overflow, and every figure but asOf
  // equals the fresh one.
  bool authorizes(const QuoteRiskReview& fresh, std::int64_t now) const;
};
const util::json::Record<QuoteRiskReview>& json_record(util::json::Tag<QuoteRiskReview>);

struct QuoteReview {
  std::string token;
  std::string rfq_id;
  std::string request_token;
  std::uint64_t configuration_revision = 0;
  QuoteDraft draft;
  std::optional<QuoteRiskReview> risk;

  bool operator==(const QuoteReview&) const = default;
};
const util::json::Record<QuoteReview>& json_record(util::json::Tag<QuoteReview>);

// A signed micro-dollar amount as money text: "-" when negative, whole dollars, ".", six digits.
std::string signed_money(__int128 micros);

}  // namespace lane_b::make::types
