#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace util::fs {

enum class LockKind { exclusive, shared };

// An advisory `flock` on a whole lock file, held until destroyed or released. The lock belongs to
// the open file, so two locks on one path contend even within one process. Waiting for a lock
// blocks the calling thread: from a task, run it on the runtime's blocking pool.
class FileLock {
 public:
  // Opens the lock file (created with permissions 0600 when missing, never through a symbolic
  // link) and locks it, waiting as long as another holder keeps a conflicting lock. `role` names
  // the file in error sentences as a noun phrase, for example "the Make counter lock".
  static util::Result<FileLock> acquire(const std::filesystem::path& path, LockKind kind,
                                        std::string_view role);

  // As `acquire`, without waiting: nothing when another holder keeps a conflicting lock.
  static util::Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                           LockKind kind, std::string_view role);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock back now (closing the file releases it).
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace util::fs
