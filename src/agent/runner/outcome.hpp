#pragma once

#include <string>
#include <string_view>

namespace agent::runner {

// The outcome of one agent turn.
enum class Outcome { Success, UsageLimit, Authentication, Failed, Cancelled, Timeout };

// "Success", "UsageLimit", "Authentication", "Failed", "Cancelled" or "Timeout".
std::string_view outcome_name(Outcome outcome);

// The result of one agent turn.
struct RunResult {
  std::string text;
  Outcome outcome = Outcome::Failed;
};

}  // namespace agent::runner
