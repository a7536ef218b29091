#pragma once

// The exchange's acknowledgment of a maker's withdraw-all: the withdraw-all's `update_id` echoed,
// how many quotes went from live to withdrawn, and when. Read after the schema check; keys it does
// not name are skipped.

#include <cstdint>

#include "util/json/fwd.hpp"

namespace exchange::custom::maker {

struct WithdrawAllAck {
  std::uint64_t update_id = 0;
  std::uint64_t withdrawn_count = 0;  // quotes that merely expired are not counted
  std::int64_t as_of = 0;             // Unix milliseconds

  bool operator==(const WithdrawAllAck&) const = default;
};

const util::json::Record<WithdrawAllAck>& json_record(util::json::Tag<WithdrawAllAck>);

}  // namespace exchange::custom::maker
