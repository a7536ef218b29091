#pragma once

// What one quote on one routed RFQ puts at risk: the terms read from the offer and the premium,
// and the reservation the exchange locks for it (collateral, the 1 % maker fee, their total).

#include <expected>
#include <string>
#include <string_view>

#include "agent/rfq/limits/error.hpp"
#include "agent/rfq/limits/usd.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {
struct Offer;
}

namespace agent::rfq::limits {

// JSON {"collateral", "makerFee", "total"}, each a dollar string.
struct Reservation {
  Usd collateral;
  Usd maker_fee;
  Usd total;

  bool operator==(const Reservation&) const = default;
};

const util::json::Record<Reservation>& json_record(util::json::Tag<Reservation>);

struct QuoteRisk {
  std::string rfq_id;
  Usd max_payout;    // the contract's computed maximum payout
  Usd premium;
  bool maker_sells = false;  // the requester buys

  bool operator==(const QuoteRisk&) const = default;

  // The offer's rfq id and side, its contract's `max_payout_usd` and the premium, both read as
  // dollar text (the first refusal is returned).
  static std::expected<QuoteRisk, Error> for_offer(const exchange::custom::Offer& offer,
                                                   std::string_view premium);

  // InvalidExposure for an rfq id that is empty, longer than 128 bytes or holds a control
  // character; InvalidMoney when the premium exceeds the maximum payout; AmountOverflow for a
  // collateral or total above 2^63 − 1. The collateral is what the maker can lose: the payout
  // less the premium when it sells, the premium when it buys; the maker fee is 1 % of the
  // premium rounded up to the next micro-USD.
  std::expected<Reservation, Error> reservation() const;
};

}  // namespace agent::rfq::limits
