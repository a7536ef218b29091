#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace agent::rfq::calculation::sandbox {

// (sampled, resident size in bytes) of a process, from /proc/<pid>/statm. The engine's default
// sampler.
std::pair<bool, std::uint64_t> rss(std::uint32_t pid);

// The image a process runs (/proc/<pid>/exe), or nothing.
std::optional<std::filesystem::path> executable(std::uint32_t pid);

// One read of /proc/<pid>/stat: state, parent, process group, CPU ticks (user + system) and
// resident size.
struct TaskInfo {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t resident_bytes = 0;
};
std::optional<TaskInfo> task_info(std::uint32_t pid);

namespace cpu_nanos {

// CPU ticks to nanoseconds: ticks × numer ÷ denom.
struct Timebase {
  std::uint32_t numer = 0;
  std::uint32_t denom = 0;
};

// The process-wide time base, read once (10^9 / clock ticks per second); nothing when the system
// does not say.
const std::optional<Timebase>& timebase();

// Nanoseconds of `ticks`, or nothing when there is no usable time base or the result overflows
// 64 bits.
std::optional<std::uint64_t> to_nanos(std::uint64_t ticks);

}  // namespace cpu_nanos

}  // namespace agent::rfq::calculation::sandbox
