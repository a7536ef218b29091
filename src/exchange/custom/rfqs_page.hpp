#pragma once

// One page of the requester's own RFQs, newest first. The cursor is passed back unchanged to read
// the next page and is none on the last page. A page is only read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/rfq_status.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

struct RfqsPage {
  std::int64_t as_of = 0;  // Unix milliseconds: the exchange's snapshot time of the page
  std::optional<std::string> next_cursor;
  std::vector<RfqStatus> requests;

  bool operator==(const RfqsPage&) const = default;
};

const util::json::Record<RfqsPage>& json_record(util::json::Tag<RfqsPage>);

}  // namespace exchange::custom
