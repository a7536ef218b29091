#pragma once

// What the take side reads from the exchange's error bodies (the 19 codes and the 49 reason
// rules) and the typed failure of a preview. Errors are written as one compact object whose first
// key `kind` names the failure; an absent rule or delay is written as null, never left out.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "util/json/fwd.hpp"

namespace exchange::custom::gateway {

enum class PreviewCode {
  rate_limited,
  validation,
  price_unavailable,
  unauthorized,
  forbidden,
  not_found,
  conflict,
  internal,
  key_revoked,
  privy_token_expired,
  session_expired,
  invalid_redirect,
  invalid_code,
  code_expired,
  code_replayed,
  pkce_mismatch,
  insufficient_funds,
  intent_unclear,
  intent_unavailable,
};

enum class PreviewRule {
  lane_b_unavailable,
  custom_rfqs_required,
  maker_bearer_required,
  unlisted_asset,
  asset_disabled,
  source_mismatch,
  settlement_mismatch,
  asset_set,
  invalid_decimal,
  non_positive_size,
  block_count,
  block_kind,
  strike_grid,
  strike_order,
  expiry_alignment,
  expiry_horizon,
  quote_window,
  window_before_expiry,
  unbounded_payoff,
  negative_payoff,
  max_payout,
  open_request_limit,
  rfq_rate_limit,
  subscription_mismatch,
  subscription_range,
  subscription_not_found,
  maker_rate_limit,
  not_routed,
  self_match,
  quote_exists,
  quote_not_found,
  quote_not_live,
  quote_validity,
  quote_expired,
  quote_withdrawn,
  quote_version,
  band_asset,
  stale_quote_band,
  price_unavailable,
  limit_premium,
  insufficient_funds,
  request_not_found,
  request_pending,
  window_expired,
  request_cancelled,
  request_filled,
  request_closed,
  quote_lost,
  ledger_precision,
};

// Both read from a JSON string, or from a one-key object naming the value with null.
const util::json::Enum<PreviewCode>& json_enum(util::json::Tag<PreviewCode>);
const util::json::Enum<PreviewRule>& json_enum(util::json::Tag<PreviewRule>);

std::string_view name(PreviewCode code);

// The failure kinds shared by previews and intents.
struct LaneBUnavailable {
  bool operator==(const LaneBUnavailable&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct InvalidResponse {
  bool operator==(const InvalidResponse&) const = default;
};
struct InvalidRequest {
  bool operator==(const InvalidRequest&) const = default;
};
struct Throttled {
  std::uint64_t retry_after_ms = 0;
  bool operator==(const Throttled&) const = default;
};

// An error body the exchange sent with a preview's refusal.
struct PreviewExchange {
  std::uint16_t status = 0;
  PreviewCode code = PreviewCode::internal;
  std::optional<PreviewRule> rule;
  std::optional<std::uint64_t> retry_after_ms;
  bool operator==(const PreviewExchange&) const = default;
};

// Kinds "lane_b_unavailable", "throttled", "exchange", "unavailable", "invalid_response",
// "invalid_request".
using PreviewError = std::variant<LaneBUnavailable, Throttled, PreviewExchange, Unavailable,
                                  InvalidResponse, InvalidRequest>;

const util::json::Record<LaneBUnavailable>& json_record(util::json::Tag<LaneBUnavailable>);
const util::json::Record<Unavailable>& json_record(util::json::Tag<Unavailable>);
const util::json::Record<InvalidResponse>& json_record(util::json::Tag<InvalidResponse>);
const util::json::Record<InvalidRequest>& json_record(util::json::Tag<InvalidRequest>);
const util::json::Record<Throttled>& json_record(util::json::Tag<Throttled>);
const util::json::Record<PreviewExchange>& json_record(util::json::Tag<PreviewExchange>);
const util::json::TaggedVariant<PreviewError>& json_variant(util::json::Tag<PreviewError>);

}  // namespace exchange::custom::gateway
