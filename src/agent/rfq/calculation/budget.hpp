#pragma once

#include <chrono>
#include <cstdint>

namespace agent::rfq::calculation {

// The resource budget of one run; every field is checked on every run.
struct Budget {
  std::uint64_t memory_mb = 512;         // 32 to 2,048: monitored resident memory, MiB
  std::uint64_t cpu_seconds = 2;         // 1 to 10
  std::uint64_t output_bytes = 65'536;   // 1 to 65,536: standard output and error together
  std::uint64_t file_bytes = 1'048'576;  // 1 to 8,388,608: largest file written
  std::chrono::nanoseconds wall_time = std::chrono::seconds(5);  // above zero, at most 10 s

  bool valid() const;
};

inline constexpr std::uint64_t kMinimumMemoryMb = 32;
inline constexpr std::uint64_t kMaximumMemoryMb = 2048;

}  // namespace agent::rfq::calculation
