#pragma once

// The taker's view of one maker quote on one of the user's own RFQs, as the exchange projects it:
// anonymous (the maker appears only under a label local to the request), with the total premium
// for the whole size, its validity, optional price bands, the full-size loss bounds, its status
// and the exchange's reason. Written with `bands` left out when absent and `reason` as null when
// absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/band.hpp"
#include "exchange/custom/losses.hpp"
#include "exchange/custom/reason.hpp"
#include "exchange/custom/status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Quote {
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t version = 0;  // grows with every live update of the quote
  std::string maker_label;    // "Maker A", local to this request
  std::string premium_usd;    // exact decimal text, full size
  std::int64_t valid_until = 0;  // Unix milliseconds
  std::optional<std::vector<Band>> bands;  // none: the quote has no band
  Losses losses;
  QuoteStatus status = QuoteStatus::live;
  std::optional<Reason> reason;
  std::int64_t updated_at = 0;  // Unix milliseconds of the exchange's last change

  // Every field counts; bands compare in order.
  bool operator==(const Quote&) const = default;
};

const util::json::Record<Quote>& json_record(util::json::Tag<Quote>);

}  // namespace exchange::custom
