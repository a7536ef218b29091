#pragma once

// The exchange's statement, inside its catalog (`capabilities.custom_rfqs`), of whether and how its
// custom RFQ market serves the signed-in account: the switches, the opt-in texts, the accepted
// credential kinds, the limits of the structures that may be requested, the per-account request
// limits and the hard cap on live maker quotes. Texts and lists are kept as received.
//
// A default-constructed value is the empty capability: no cap, every flag false, every text and
// list empty, every number 0.
//
// Written with `max_live_quotes_cap` first and left out when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/block.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Capabilities {
  // The hard cap on live maker quotes per account, across all its keys.
  std::optional<std::uint64_t> max_live_quotes_cap;
  bool available = false;     // the market is switched on
  bool take_allowed = false;  // and this sign-in may request
  bool make_allowed = false;  // and this credential may quote
  std::string schema;         // the $id of the contract-structure vocabulary
  std::string ws_opt_in;
  std::string http_opt_in;
  std::vector<std::string> take_credentials;
  std::vector<std::string> make_credentials;
  std::vector<Side> sides;
  std::vector<BlockKind> allowed_block_kinds;
  std::uint64_t max_blocks = 0;
  std::uint64_t min_horizon_ms = 0;
  std::uint64_t max_horizon_ms = 0;
  std::uint64_t expiry_alignment_ms = 0;
  std::uint64_t min_quote_window_s = 0;
  std::uint64_t max_quote_window_s = 0;
  std::uint64_t window_before_expiry_ms = 0;
  std::string accept_clock;
  std::uint64_t routing_cap = 0;
  std::uint64_t max_rfqs_per_minute = 0;
  std::uint64_t max_open_rfqs = 0;
  std::string max_payout_usd;  // exact decimal text

  bool operator==(const Capabilities&) const = default;
};

// Reads the 23 members (keys it does not name are skipped) and writes them in that order. The
// catalog's capability block is read only after its own schema check (see
// exchange/custom/schema), which also refuses a present cap of 0.
const util::json::Record<Capabilities>& json_record(util::json::Tag<Capabilities>);

}  // namespace exchange::custom
