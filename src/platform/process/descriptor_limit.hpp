#pragma once

// The process's limit of open descriptors.

#include <sys/resource.h>

#include <cstdint>

namespace platform::process {

// Raises the soft limit of open descriptors to the hard limit, as servers and browsers do: a
// desktop session's soft limit (often 1,024) is not enough for a flood of loopback connections
// next to the calculation sandbox's pipes. Returns the soft limit in force afterwards.
inline std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// The soft limit of open descriptors in force (0 when it cannot be read).
inline std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

}  // namespace platform::process
