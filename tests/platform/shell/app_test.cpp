#include "platform/shell/app.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace platform::shell {
namespace {

// The resident memory of this process in KiB, from /proc/self/status, or -1.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The address sanitizer keeps freed memory aside for a while (its quarantine, 256 MiB): under it
// the figure is printed but not held to the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsReused = false;
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

// An application without a window has nowhere to deliver a push: it lets each one go as it comes
// (the pushes are accepted, as they are by a running application) instead of keeping them until
// a main loop that never runs. Pushes kept would grow the process by the sum of their payloads.
TEST(ApplicationWithoutWindow, LetsEachPushGoInsteadOfKeepingIt) {
  constexpr int kPushes = 1024;
  constexpr std::size_t kPayloadBytes = 1 << 20;  // 1 GiB over all the pushes
  // Far below the pushes' sum, far above one payload and the allocator's noise.
  constexpr long kBoundKib = 64 * 1024;
  const auto push = [](AppHandle& app) {
    std::string payload(kPayloadBytes, 'x');  // written, so resident while it lives
    payload.front() = '"';
    payload.back() = '"';
    const util::Status emitted = app.emit_text("make-snapshot", std::move(payload));
    EXPECT_TRUE(emitted) << emitted.error();
  };
  AppHandle app = unbuilt_application();
  // A few first pushes settle the allocator's own sizes (where a freed megabyte goes).
  for (int i = 0; i < 8; ++i) push(app);
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  for (int i = 0; i < kPushes; ++i) push(app);
  const long growth = resident_kib() - before;
  std::printf("resident memory before the pushes %ld MiB, after %ld MiB (%d pushes of 1 MiB)\n",
              before / 1024, (before + growth) / 1024, kPushes);
  if (kFreedMemoryIsReused) {
    EXPECT_LT(growth, kBoundKib);
  }
}

}  // namespace
}  // namespace platform::shell
