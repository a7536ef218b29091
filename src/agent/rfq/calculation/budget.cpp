/*
 * Accepts a budget only when each field lies within its inclusive bounds, except that wall time
 * must be strictly above zero.
 */
#include "agent/rfq/calculation/budget.hpp"

namespace agent::rfq::calculation {

bool Budget::valid() const {
  using namespace std::chrono_literals;
  return memory_mb >= kMinimumMemoryMb && memory_mb <= kMaximumMemoryMb && cpu_seconds >= 1 &&
         cpu_seconds <= 10 && output_bytes >= 1 && output_bytes <= 65'536 && file_bytes >= 1 &&
         file_bytes <= 8'388'608 && wall_time > 0ns && wall_time <= 10s;
}

}  // namespace agent::rfq::calculation
