// The memory a download and an installation take at the size limits, measured as the growth of
// the process's peak resident set: the archive and the unpacked program go to files piece by
// piece, never whole into memory.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "updater/support/elf.hpp"
#include "updater/support/peer.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::ReleaseServerProcess;

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Starts the peak resident set afresh at the current one.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The address sanitizer keeps freed memory aside for a while (its quarantine, 256 MiB): under it
// the figure is printed but not held to the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsReused = false;
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

TEST(Downloads, PeakMemoryStaysWithinAFewPiecesAtTheSizeLimits) {
  // Far below the byte caps (256 MiB downloaded, 512 MiB unpacked), far above the pieces (1 MiB).
  constexpr long kBoundKib = 64 * 1024;
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  // A program of exactly the unpacked limit: this machine's header, then zeros.
  updater_test::ReleaseFile release(updater_test::elf_release(""));
  fs::resize_file(release.path(), kUnpackedLimit);
  struct Case {
    std::string name;
    std::string scenario;
    bool installs;
  };
  const Case cases[] = {
      {"a program at the unpacked limit", "good", true},
      {"a download without an end", "archive-endless", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServerProcess peer(release.path().string(), c.scenario);
    UpdateState state(runtime, updater_test::settings_for(peer));
    ASSERT_EQ(runtime.block_on(check_for_updates_with(state, nullptr, {})).status,
              CheckResult::Status::available);
    const FoundUpdate update = state.found().value();
    util_test::TempDir folder;
    const fs::path program = folder.path() / "veltrano";
    updater_test::write_file(program, "the running program");

    ASSERT_TRUE(reset_peak());
    const long before = status_kib("VmRSS:");
    auto archive = runtime.block_on(update.facility->download(update.release));
    if (c.installs) {
      ASSERT_TRUE(archive) << archive.error();
      const util::Status installed =
          runtime.block_on(update.facility->install(update.release, *archive, program));
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(fs::file_size(program), kUnpackedLimit);
    } else {
      EXPECT_FALSE(archive);
      EXPECT_EQ(updater_test::read_file(program), "the running program");
    }
    const long growth = status_kib("VmHWM:") - before;
    std::printf("peak resident growth, %s: %ld KiB\n", c.name.c_str(), growth);
    if (kFreedMemoryIsReused) {
      EXPECT_LT(growth, kBoundKib);
    }
    // Nothing but the program is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace updater
