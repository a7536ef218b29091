/*
 * Maps each calculation error to a fixed sentence, which `Certification::reason` also uses to
 * explain a failed check. The views point to string literals, so they stay valid for the whole
 * program.
 */
#include "agent/rfq/calculation/error.hpp"

namespace agent::rfq::calculation {

std::string_view message(Error error) {
  // With no default case, compilers can warn when a new enumerator has no text.
  switch (error) {
    case Error::Unavailable: return "Sandboxed calculation is unavailable; no code ran";
    case Error::InvalidBudget: return "Calculation input or resource budget is invalid";
    case Error::AlreadyActive: return "One calculation is already active for this RFQ";
    case Error::Cancelled: return "Calculation cancelled";
    case Error::TimeLimit: return "Calculation stopped at its wall-time or quote-window limit";
    case Error::MemoryLimit: return "Calculation stopped at its monitored memory budget";
    case Error::MemoryUnobserved: return "Calculation stopped because memory could not be observed";
    case Error::OutputLimit: return "Calculation stopped at its output limit";
    case Error::Incomplete: return "Calculation did not complete";
    case Error::SelfCheckFailed:
      return "Sandbox self-check failed; a later AI pricing job can check again";
    case Error::Inconclusive: return "self-check inconclusive under load";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Sandboxed calculation is unavailable; no code ran";
}

}  // namespace agent::rfq::calculation
