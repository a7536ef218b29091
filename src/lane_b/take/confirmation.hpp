#pragma once

// The one quote the user selected for acceptance, as read fresh from the exchange, with the
// token that ties an accept to it. Kept in memory only and shown to the page once.

#include <string>

#include "exchange/custom/quote.hpp"
#include "exchange/custom/rfq_status.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

struct Confirmation {
  std::string token;  // a new local identifier
  exchange::custom::RfqStatus request;
  exchange::custom::Quote quote;
  std::string fee_usd;         // always "0"
  std::string collateral_usd;  // the quote's maximum loss on the request's side

  bool operator==(const Confirmation&) const = default;
};

const util::json::Record<Confirmation>& json_record(util::json::Tag<Confirmation>);

}  // namespace lane_b::take
