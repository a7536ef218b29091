#pragma once

// What became of one write of the exchange's maker risk settings. The first four are the states
// of write receipts; "observedUnknown" and "notAvailableYet" appear only in the session's view.

#include <cstdint>

#include "util/json/fwd.hpp"

namespace exchange_maker_risk::session {

enum class WriteState : std::uint8_t {
  saved,             // the exchange acknowledged the write
  conflict,          // refused as not based on the exchange's current version (HTTP 409)
  refused,           // refused for another reason (another HTTP 4xx)
  unknown,           // recorded before sending; outcome not known
  observed_unknown,  // still unknown, but a read has since observed the exchange's version
  not_available_yet, // not attempted: the exchange does not accept writes now
};

const util::json::Enum<WriteState>& json_enum(util::json::Tag<WriteState>);

}  // namespace exchange_maker_risk::session
