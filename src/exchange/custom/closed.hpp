#pragma once

// The closure of an RFQ that was routed to this maker, sent whether or not the maker quoted. It
// names neither the winner nor the taker: it is no evidence that this maker won. The custom market
// state also builds one from every terminal RFQ status it accepts. Every member is written; an
// absent reason as null.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/custom/reason.hpp"
#include "exchange/custom/status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Closed {
  std::string rfq_id;
  RequestStatus status = RequestStatus::open;  // the exchange sends only the four final ones
  std::optional<Reason> reason;
  std::int64_t updated_at = 0;  // Unix milliseconds

  bool operator==(const Closed&) const = default;
};

const util::json::Record<Closed>& json_record(util::json::Tag<Closed>);

}  // namespace exchange::custom
