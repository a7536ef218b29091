#pragma once

#include <cstdint>
#include <string_view>

namespace agent::rfq::calculation {

// Why a sandboxed calculation did not give its output. The message is shown to the agent and to
// the user as it stands; operating-system errors behind `Unavailable` are never kept.
enum class Error : std::uint8_t {
  Unavailable = 0,
  InvalidBudget = 1,
  AlreadyActive = 2,
  Cancelled = 3,
  TimeLimit = 4,
  MemoryLimit = 5,
  MemoryUnobserved = 6,
  OutputLimit = 7,
  Incomplete = 8,
  SelfCheckFailed = 9,
  Inconclusive = 10,
};

std::string_view message(Error error);

}  // namespace agent::rfq::calculation
