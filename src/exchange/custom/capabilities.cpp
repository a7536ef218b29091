/*
 * Binds the custom market's switches and limits to their JSON keys, in one table used for reading
 * and writing. It names keys and types only and compares no members with each other, so a minimum
 * horizon above the maximum is not caught at this point.
 */
#include "exchange/custom/capabilities.hpp"

#include "util/json/json.hpp"

namespace exchange::custom {

const util::json::Record<Capabilities>& json_record(util::json::Tag<Capabilities>) {
  using C = Capabilities;
  // The order of these calls is the order of the written keys, which is why the optional cap
  // stands first. Being the sole optional member, it can be missing, and that differs from a cap
  // of 0.
  static const auto record =
      util::json::Record<C>("Capabilities")
          .optional("max_live_quotes_cap", &C::max_live_quotes_cap, util::json::Absent::omit)
          .required("available", &C::available)
          .required("take_allowed", &C::take_allowed)
          .required("make_allowed", &C::make_allowed)
          .required("schema", &C::schema)
          .required("ws_opt_in", &C::ws_opt_in)
          .required("http_opt_in", &C::http_opt_in)
          .required("take_credentials", &C::take_credentials)
          .required("make_credentials", &C::make_credentials)
          .required("sides", &C::sides)
          .required("allowed_block_kinds", &C::allowed_block_kinds)
          .required("max_blocks", &C::max_blocks)
          .required("min_horizon_ms", &C::min_horizon_ms)
          .required("max_horizon_ms", &C::max_horizon_ms)
          .required("expiry_alignment_ms", &C::expiry_alignment_ms)
          .required("min_quote_window_s", &C::min_quote_window_s)
          .required("max_quote_window_s", &C::max_quote_window_s)
          .required("window_before_expiry_ms", &C::window_before_expiry_ms)
          .required("accept_clock", &C::accept_clock)
          .required("routing_cap", &C::routing_cap)
          .required("max_rfqs_per_minute", &C::max_rfqs_per_minute)
          .required("max_open_rfqs", &C::max_open_rfqs)
          .required("max_payout_usd", &C::max_payout_usd)
          .skip_unknown();
  return record;
}

}  // namespace exchange::custom
