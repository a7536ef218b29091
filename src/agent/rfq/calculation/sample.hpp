#pragma once

#include <cstdint>

#include "agent/rfq/calculation/error.hpp"

namespace agent::rfq::calculation {

// What one supervisor sample means.
struct Sample {
  enum class Kind { Exited, Resident, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t resident = 0;  // with Resident
  Error error = Error::MemoryUnobserved;  // with Failed
};

// A sample of `pid` judged: its size when sampled; unobserved while the gate is closed; once the
// gate is open, an unsampled child that has ended or is ending is Exited, else unobserved.
Sample memory_sample(std::uint32_t pid, bool gate_open, bool sampled, std::uint64_t resident);

}  // namespace agent::rfq::calculation
