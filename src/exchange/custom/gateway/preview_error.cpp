/*
 * Holds the tables that carry the exchange's error codes and rules, and the typed failures of a
 * preview, to and from JSON. A caller passes a Tag of the wanted type and overload resolution
 * picks the table. For a PreviewError, the variant table ties each alternative to its kind, the
 * record tables list that alternative's fields, and the exchange failure draws on both enum
 * tables. Each table is a function-local static, built once on first use even under concurrent
 * calls, then shared by reference.
 */
#include "exchange/custom/gateway/preview_error.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::gateway {

using util::json::Enum;
using util::json::Record;
using util::json::Tag;

// Pairs each code with its wire text. A new enumerator needs its own row, since nothing in this
// function ties the table to the enum's full list.
const Enum<PreviewCode>& json_enum(Tag<PreviewCode>) {
  using C = PreviewCode;
  static const auto table = Enum<PreviewCode>{
      {C::rate_limited, "rate_limited"},
      {C::validation, "validation"},
      {C::price_unavailable, "price_unavailable"},
      {C::unauthorized, "unauthorized"},
      {C::forbidden, "forbidden"},
      {C::not_found, "not_found"},
      {C::conflict, "conflict"},
      {C::internal, "internal"},
      {C::key_revoked, "key_revoked"},
      {C::privy_token_expired, "privy_token_expired"},
      {C::session_expired, "session_expired"},
      {C::invalid_redirect, "invalid_redirect"},
      {C::invalid_code, "invalid_code"},
      {C::code_expired, "code_expired"},
      {C::code_replayed, "code_replayed"},
      {C::pkce_mismatch, "pkce_mismatch"},
      {C::insufficient_funds, "insufficient_funds"},
      {C::intent_unclear, "intent_unclear"},
      {C::intent_unavailable, "intent_unavailable"},
  }.unit_map_form("string or map");
  return table;
}

// The texts price_unavailable and insufficient_funds are also codes, and lane_b_unavailable is
// also a failure kind, so a text alone does not tell which table it belongs to; the field holding
// it does.
const Enum<PreviewRule>& json_enum(Tag<PreviewRule>) {
  using R = PreviewRule;
  static const auto table = Enum<PreviewRule>{
      {R::lane_b_unavailable, "lane_b_unavailable"},
      {R::custom_rfqs_required, "custom_rfqs_required"},
      {R::maker_bearer_required, "maker_bearer_required"},
      {R::unlisted_asset, "unlisted_asset"},
      {R::asset_disabled, "asset_disabled"},
      {R::source_mismatch, "source_mismatch"},
      {R::settlement_mismatch, "settlement_mismatch"},
      {R::asset_set, "asset_set"},
      {R::invalid_decimal, "invalid_decimal"},
      {R::non_positive_size, "non_positive_size"},
      {R::block_count, "block_count"},
      {R::block_kind, "block_kind"},
      {R::strike_grid, "strike_grid"},
      {R::strike_order, "strike_order"},
      {R::expiry_alignment, "expiry_alignment"},
      {R::expiry_horizon, "expiry_horizon"},
      {R::quote_window, "quote_window"},
      {R::window_before_expiry, "window_before_expiry"},
      {R::unbounded_payoff, "unbounded_payoff"},
      {R::negative_payoff, "negative_payoff"},
      {R::max_payout, "max_payout"},
      {R::open_request_limit, "open_request_limit"},
      {R::rfq_rate_limit, "rfq_rate_limit"},
      {R::subscription_mismatch, "subscription_mismatch"},
      {R::subscription_range, "subscription_range"},
      {R::subscription_not_found, "subscription_not_found"},
      {R::maker_rate_limit, "maker_rate_limit"},
      {R::not_routed, "not_routed"},
      {R::self_match, "self_match"},
      {R::quote_exists, "quote_exists"},
      {R::quote_not_found, "quote_not_found"},
      {R::quote_not_live, "quote_not_live"},
      {R::quote_validity, "quote_validity"},
      {R::quote_expired, "quote_expired"},
      {R::quote_withdrawn, "quote_withdrawn"},
      {R::quote_version, "quote_version"},
      {R::band_asset, "band_asset"},
      {R::stale_quote_band, "stale_quote_band"},
      {R::price_unavailable, "price_unavailable"},
      {R::limit_premium, "limit_premium"},
      {R::insufficient_funds, "insufficient_funds"},
      {R::request_not_found, "request_not_found"},
      {R::request_pending, "request_pending"},
      {R::window_expired, "window_expired"},
      {R::request_cancelled, "request_cancelled"},
      {R::request_filled, "request_filled"},
      {R::request_closed, "request_closed"},
      {R::quote_lost, "quote_lost"},
      {R::ledger_precision, "ledger_precision"},
  }.unit_map_form("string or map");
  return table;
}

// Takes the text from the table above, so a printed name and the wire text cannot drift apart.
std::string_view name(PreviewCode code) { return json_enum(Tag<PreviewCode>{}).text(code); }

// Lists no fields: inside a PreviewError the kind alone tells this failure from the other empty
// ones.
const Record<LaneBUnavailable>& json_record(Tag<LaneBUnavailable>) {
  static const auto record = Record<LaneBUnavailable>("LaneBUnavailable");
  return record;
}
const Record<Unavailable>& json_record(Tag<Unavailable>) {
  static const auto record = Record<Unavailable>("Unavailable");
  return record;
}
const Record<InvalidResponse>& json_record(Tag<InvalidResponse>) {
  static const auto record = Record<InvalidResponse>("InvalidResponse");
  return record;
}
const Record<InvalidRequest>& json_record(Tag<InvalidRequest>) {
  static const auto record = Record<InvalidRequest>("InvalidRequest");
  return record;
}
const Record<Throttled>& json_record(Tag<Throttled>) {
  static const auto record =
      Record<Throttled>("Throttled").required("retry_after_ms", &Throttled::retry_after_ms);
  return record;
}
const Record<PreviewExchange>& json_record(Tag<PreviewExchange>) {
  // The last two members are optionals yet registered as required, which keeps their keys present
  // when they hold nothing. A conflict with neither is written as
  // {"kind":"exchange","status":409,"code":"conflict","rule":null,"retry_after_ms":null}.
  static const auto record = Record<PreviewExchange>("Exchange")
                                 .required("status", &PreviewExchange::status)
                                 .required("code", &PreviewExchange::code)
                                 .required("rule", &PreviewExchange::rule)
                                 .required("retry_after_ms", &PreviewExchange::retry_after_ms);
  return record;
}

const util::json::TaggedVariant<PreviewError>& json_variant(Tag<PreviewError>) {
  // The strings name no types, so position is the only link to the alternatives of PreviewError:
  // index 1 is Throttled, index 2 PreviewExchange. Reordering either list alone would label
  // failures with the wrong kind. Being static, the array lives as long as the table built from
  // it.
  static constexpr std::string_view kKinds[] = {"lane_b_unavailable", "throttled", "exchange",
                                                "unavailable", "invalid_response", "invalid_request"};
  static const auto variant = util::json::TaggedVariant<PreviewError>("PreviewError", "kind", kKinds);
  return variant;
}

}  // namespace exchange::custom::gateway
