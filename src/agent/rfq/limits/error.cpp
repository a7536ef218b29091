/*
 * Turns each failure of the money and limits layer into one fixed sentence. The returned view
 * points at a string literal, so it stays valid for the whole run and nobody owns or frees it.
 */
#include "agent/rfq/limits/error.hpp"

namespace agent::rfq::limits {

std::string_view message(Error error) {
  switch (error) {
    case Error::InvalidMoney:
      return "USD amounts must be nonnegative and exactly representable in micro-USD";
    case Error::AmountOverflow:
      return "USD amount exceeds the ledger-safe range";
    case Error::InvalidLimits:
      return "Risk percentages must be between 0 and 100 percent";
    case Error::FreshReadUnavailable:
      return "Fresh balance and exposure could not be read; no new exposure was admitted";
    case Error::InvalidExposure:
      return "Fresh exposure data is incomplete or inconsistent";
    case Error::UpdatePending:
      return "This RFQ already has an unconfirmed quote change";
    case Error::StaleAdmission:
      return "This admission belongs to another book or an older quote change";
    case Error::PerRfqLimit:
      return "Quote collateral plus maker fee exceeds the per-RFQ limit";
    case Error::AggregateLimit:
      return "Live quotes plus collateral in open custom trades exceed the aggregate limit";
    case Error::LiveQuoteLimit:
      return "Max live quotes reached; new requests wait";
  }
  // Reached only by a value that matches no enumerator, such as an integer cast to Error. The
  // switch has no default label, which lets compilers warn when a new enumerator lacks its case.
  return "USD amounts must be nonnegative and exactly representable in micro-USD";
}

}  // namespace agent::rfq::limits
