#pragma once

// The final outcome of one of this maker's own quotes: won (sent only once the fill is
// committed), lost, expired, withdrawn or rejected. A failed mutation is answered by an error
// acknowledgment instead. Every member is written; an absent reason as null.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/reason.hpp"
#include "exchange/custom/status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct QuoteOutcome {
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t version = 0;  // the quote version the outcome concerns
  QuoteStatus outcome = QuoteStatus::live;  // the exchange never sends "live"
  std::optional<Reason> reason;
  std::int64_t updated_at = 0;  // Unix milliseconds

  bool operator==(const QuoteOutcome&) const = default;
};

const util::json::Record<QuoteOutcome>& json_record(util::json::Tag<QuoteOutcome>);

}  // namespace exchange::custom
