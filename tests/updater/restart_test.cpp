// The restart after an update: the new program starts with no child of the old one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

TEST(Restarts, TheNewProgramStartsWithNoChildOfTheOldOne) {
  test_support::ChildProcess fixture({VELTRANO_RESTART_FIXTURE});
  std::vector<std::string> lines;
  while (auto line = fixture.read_line(20s)) {
    lines.push_back(*line);
    if (*line == "end") break;
  }
  ASSERT_GE(lines.size(), 1u);
  ASSERT_TRUE(lines.front().starts_with("before "));
  const std::string pid = lines.front().substr(7);
  // The same process, now the new program, and nothing under it.
  EXPECT_EQ(lines, (std::vector<std::string>{"before " + pid, "after " + pid, "end"}));
}

}  // namespace
}  // namespace updater
