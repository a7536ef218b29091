#pragma once

// A custom RFQ as the exchange routes it to this maker: the RFQ's id, the full contract, the side
// the requester takes, the end of the quote window and an optional requester tier that the
// exchange does not send yet (carried and compared, never interpreted). Nothing in it identifies
// the requester. The exchange sends open offers again after a reconnect, so holders deduplicate
// by `rfq_id` and compare with equality to tell a repeat from changed terms.
//
// Written with `taker_tier` left out when absent, never null.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/contract.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Offer {
  std::string rfq_id;
  Contract contract;
  Side side = Side::buy;            // the requester's side
  std::int64_t window_ends_at = 0;  // Unix milliseconds
  std::optional<std::string> taker_tier;

  // All five fields, texts as texts: "1.5" and "1.50" differ.
  bool operator==(const Offer&) const = default;
};

const util::json::Record<Offer>& json_record(util::json::Tag<Offer>);

// The lower-case hexadecimal SHA-256 of the offer's compact text (keys in declaration order, an
// absent tier left out), so an offer read with a null tier and one read without it match.
std::string fingerprint(const Offer& offer);

}  // namespace exchange::custom
