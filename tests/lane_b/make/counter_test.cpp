/*
 * Checks the number source that sits next to a Make store: a small text file holding the last
 * number drawn, guarded by a separate lock file. A draw reads the stored number, adds one and
 * replaces the file before returning, so the file shows the number just handed out. The tests
 * attack that promise from several sides: unreadable contents, the upper limit, a process killed
 * midway, a link in place of the lock, and rival processes and threads. Many tests draw once
 * first, because that first draw creates the folder they then write into.
 */
#include "lane_b/make/counter.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lane_b/make/store.hpp"
#include "lane_b/support/kill_points.hpp"
#include "util/async/runtime.hpp"
#include "lane_b/support/files.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::store {
namespace {

namespace fs = std::filesystem;
using lane_b_test::read;
using lane_b_test::replaced;
using lane_b_test::write;

// The two paths differ in their extension alone. The tests pass the store path and look for the
// effects at the counter path, while the store file itself is not created by a draw.
struct Counter : ::testing::Test {
  util_test::TempDir dir;
  fs::path store = dir.path() / "make" / "real" / "abc.json";
  fs::path counter = dir.path() / "make" / "real" / "abc.counter";
};

TEST_F(Counter, StartsAtOneAndCreatesAPrivateFolder) {
  EXPECT_EQ(identity(store).value(), "1");
  EXPECT_EQ(read(counter), "1");
  EXPECT_TRUE(fs::exists(dir.path() / "make" / "real" / "abc.counter-lock"));
  EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(Counter, NextNumberFollowsTheStoredOne) {
  identity(store).value();
  write(counter, "41");
  EXPECT_EQ(identity(store).value(), "42");
  EXPECT_EQ(read(counter), "42");
  // The journal's path names the same counter: only the folder and the stem count.
  EXPECT_EQ(identity(fs::path(store).replace_extension("wire")).value(), "43");
}

TEST_F(Counter, RefusesWhatItCannotReadAndLeavesItAsItIs) {
  identity(store).value();
  // A stored number must be plain digits from 1 up to 9007199254740991: signs, spaces, a trailing
  // newline, an empty file and zero are all refused. 9007199254740992 is one past the limit and
  // the 17-digit value is longer than the limit's 16 digits.
  for (const std::string bad :
       {"0", "-1", "+5", "12a", "", "12345678901234567", "9007199254740992", " 7", "7\n"}) {
    write(counter, bad);
    auto next = identity(store);
    ASSERT_FALSE(next) << bad;
    EXPECT_EQ(next.error().code, types::ErrorCode::storageUnavailable);
    EXPECT_EQ(next.error().message,
              "Make settings could not be saved. Nothing was sent to the exchange.");
    // A refused draw must not repair or restart the file, since starting again from 1 would hand
    // out numbers already used.
    EXPECT_EQ(read(counter), bad);
  }
}

// The limit itself can still be drawn: 9007199254740990 gives 9007199254740991. The draw after
// that fails and leaves the last number in place.
TEST_F(Counter, IsExhaustedAtTheLargestSafeInteger) {
  identity(store).value();
  write(counter, "9007199254740990");
  EXPECT_EQ(identity(store).value(), "9007199254740991");
  EXPECT_FALSE(identity(store));
  EXPECT_EQ(read(counter), "9007199254740991");
}

TEST_F(Counter, ATakerKilledAtAnyStepLeavesTheOldNumberOrTheNewOne) {
  identity(store).value();
  write(counter, "41");
  int old_seen = 0, new_seen = 0;
  lane_b_test::for_each_kill_point([&] { (void)identity(store); },
                                   [&](int step) {
                                     // After each stop the file must hold a whole number, old or
                                     // new, and never an empty or half-written text.
                                     const std::string now = read(counter);
                                     ASSERT_TRUE(now == "41" || now == "42") << "stop " << step;
                                     (now == "41" ? old_seen : new_seen)++;
                                     // Going back to 41 gives the next stop the same start, and
                                     // lets the final draw after the loop expect 42.
                                     write(counter, "41");
                                   });
  // Both outcomes have to occur, otherwise the stops would have covered only one side of the
  // replacement.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
  // The lock died with its holder.
  EXPECT_EQ(identity(store).value(), "42");
}

TEST_F(Counter, RefusesASymbolicLinkInPlaceOfTheLock) {
  fs::create_directories(store.parent_path());
  // The link's target exists, so following the link would succeed; the draw must fail because the
  // lock is a link, and before a counter is written.
  write(dir.path() / "elsewhere", "");
  fs::create_symlink(dir.path() / "elsewhere", fs::path(store).replace_extension("counter-lock"));
  EXPECT_FALSE(identity(store));
  EXPECT_FALSE(fs::exists(counter));
}

TEST_F(Counter, PathWithoutFolderFails) { EXPECT_FALSE(identity("abc.json")); }

TEST_F(Counter, TwoProcessesNeverDrawTheSameNumber) {
  constexpr int kEach = 60;
  identity(store).value();  // the folder exists before the race
  int pipes[2][2];
  pid_t children[2];
  // The parent closes its write end before the next fork. Otherwise the second child would inherit
  // it and could hold the first pipe open.
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(::pipe(pipes[c]), 0);
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(pipes[c][0]);
      std::string drawn;
      for (int i = 0; i < kEach; ++i) {
        auto next = identity(store);
        // A failed draw is written as "x", so it still counts as a line and is reported by its own
        // check in the parent.
        drawn += (next ? *next : std::string("x")) + "\n";
      }
      // The child sends its 60 short lines in one write and leaves through _exit, so it never
      // returns into the test or removes the shared temporary folder.
      const ssize_t written = ::write(pipes[c][1], drawn.data(), drawn.size());
      ::_exit(written == static_cast<ssize_t>(drawn.size()) ? 0 : 1);
    }
    ::close(pipes[c][1]);
  }
  std::multiset<std::string> all;
  for (int c = 0; c < 2; ++c) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipes[c][0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(pipes[c][0]);
    int status = 0;
    ::waitpid(children[c], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) all.insert(line);
  }
  // The multiset keeps repeats, so 120 lines must arrive; the set drops them, so equal sizes mean
  // that no number was drawn twice.
  ASSERT_EQ(all.size(), 2u * kEach);
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_FALSE(distinct.contains("x"));
  // The draw before the race took 1 and the children took 120 more, which leaves 121.
  EXPECT_EQ(read(counter), std::to_string(1 + 2 * kEach));
}

TEST_F(Counter, TasksDrawOffTheRuntimeThreadsWithoutRepeats) {
  util::async::Runtime runtime({.workers = 2, .blocking_threads = 4});
  std::vector<std::thread> threads;
  // One vector per thread is set up in advance, so the threads can append without a lock.
  std::vector<std::vector<std::uint64_t>> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        drawn[t].push_back(runtime.block_on(next_number(runtime, store)).value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& numbers : drawn) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), 80u);
  // With 80 distinct numbers, a lowest of 1 and a highest of 80 also rule out gaps.
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 80u);
}

}  // namespace
}  // namespace lane_b::make::store
