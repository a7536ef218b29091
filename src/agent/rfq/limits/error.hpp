#pragma once

#include <string_view>

namespace agent::rfq::limits {

// The failures of the money and limits layer, each with its one message.
enum class Error {
  InvalidMoney,
  AmountOverflow,
  InvalidLimits,
  FreshReadUnavailable,
  InvalidExposure,
  UpdatePending,
  StaleAdmission,
  PerRfqLimit,
  AggregateLimit,
  LiveQuoteLimit,
};

// The error's message, which callers show or return as it stands.
std::string_view message(Error error);

}  // namespace agent::rfq::limits
