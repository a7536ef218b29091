/*
 * Checks a lock tied to a file: which kinds exclude each other, how release, destruction and moves
 * affect it, and how it is created. Both sides of a conflict live in this one process, so the lock
 * must belong to the open file and not to the process. acquire() waits for the holder, while
 * try_acquire() answers at once.
 */
#include "util/fs/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using util::fs::FileLock;
using util::fs::LockKind;

TEST(FileLock, ConflictsBetweenTwoOpenFiles) {
  util_test::TempDir dir;
  const fs::path path = dir.path() / "counter-lock";
  const struct {
    LockKind held;
    LockKind tried;
    bool granted;
  } cases[] = {
      {LockKind::exclusive, LockKind::exclusive, false},
      {LockKind::exclusive, LockKind::shared, false},
      {LockKind::shared, LockKind::exclusive, false},
      {LockKind::shared, LockKind::shared, true},
  };
  for (const auto& c : cases) {
    auto held = FileLock::acquire(path, c.held, "the test lock");
    ASSERT_TRUE(held) << held.error();
    auto tried = FileLock::try_acquire(path, c.tried, "the test lock");
    // A busy lock is not an error: the result holds an empty optional. Only a real failure, such
    // as a file that cannot be opened, gives an error.
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_EQ(tried->has_value(), c.granted);

    // Once the holder lets go, the other kind is granted too.
    held->release();
    // In the shared-shared case this second lock was granted, so it is dropped before the next
    // attempt.
    tried->reset();
    auto after = FileLock::try_acquire(path, c.tried, "the test lock");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value());
  }
}

TEST(FileLock, DestructionAndMoveHandTheLockOn) {
  util_test::TempDir dir;
  const fs::path path = dir.path() / "lock";
  std::optional<FileLock> moved;
  {
    auto held = FileLock::acquire(path, LockKind::exclusive, "the test lock");
    ASSERT_TRUE(held);
    moved.emplace(std::move(*held));
  }  // the moved-from lock releases nothing
  // If the moved-from object had released the lock when the block ended, this attempt would
  // succeed.
  EXPECT_FALSE(FileLock::try_acquire(path, LockKind::exclusive, "the test lock")->has_value());
  moved.reset();
  EXPECT_TRUE(FileLock::try_acquire(path, LockKind::exclusive, "the test lock")->has_value());
}

TEST(FileLock, BlockingAcquireWaitsForTheHolder) {
  util_test::TempDir dir;
  const fs::path path = dir.path() / "lock";
  auto held = FileLock::acquire(path, LockKind::exclusive, "the test lock");
  ASSERT_TRUE(held);

  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path, LockKind::exclusive, "the test lock");
    acquired = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A waiter thread that starts late leaves the flag false as well, so a slow machine cannot fail
  // this check.
  EXPECT_FALSE(acquired);  // still waiting
  // Must come before the join, which would otherwise wait forever for a thread that waits for this
  // lock.
  held->release();
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(FileLock, CreatesAPrivateFileAndRefusesSymbolicLinks) {
  util_test::TempDir dir;
  const fs::path path = dir.path() / "lock";
  // The returned lock is a temporary and is gone after this line, but the file stays for the
  // checks below.
  ASSERT_TRUE(FileLock::acquire(path, LockKind::shared, "the test lock"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path link = dir.path() / "link";
  // The link leads to a lock file that exists and is free, so the refusal can only be due to the
  // link.
  fs::create_symlink(path, link);
  auto through_link = FileLock::acquire(link, LockKind::exclusive, "the test lock");
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().starts_with("Could not open the test lock ("))
      << through_link.error();

  auto missing =
      FileLock::try_acquire(dir.path() / "no" / "lock", LockKind::exclusive, "the test lock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not open the test lock (")) << missing.error();
}

}  // namespace
