/*
 * Turns an outcome into its fixed name; a value outside the enumerators leaves the switch and is
 * named "Failed", matching RunResult's default.
 */
#include "agent/runner/outcome.hpp"

namespace agent::runner {

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success: return "Success";
    case Outcome::UsageLimit: return "UsageLimit";
    case Outcome::Authentication: return "Authentication";
    case Outcome::Failed: return "Failed";
    case Outcome::Cancelled: return "Cancelled";
    case Outcome::Timeout: return "Timeout";
  }
  return "Failed";
}

}  // namespace agent::runner
