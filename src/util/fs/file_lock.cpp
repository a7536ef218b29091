/*
 * Implements a movable owner of an flock on an open descriptor. Both ways of acquiring open the
 * file, hand the descriptor to a FileLock and only then lock it, so a failure closes it again.
 * Releasing just closes the descriptor; the lock file itself stays on disk.
 */
#include "util/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace util::fs {
namespace {

std::string sentence(std::string_view verb, std::string_view role, int error) {
  return "Could not " + std::string(verb) + " " + std::string(role) + " (" +
         std::system_category().message(error) + ").";
}

// The lock file opened, or an error sentence.
util::Result<int> open_lock_file(const std::filesystem::path& path, std::string_view role) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::fail(sentence("open", role, errno));
  return fd;
}

// 0 when locked, EWOULDBLOCK when held elsewhere (only without waiting), or another errno.
int lock(int fd, LockKind kind, bool wait) {
  // LOCK_NB makes flock return EWOULDBLOCK instead of sleeping.
  const int operation = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, operation) != 0) {
    // A signal may interrupt the wait; the request is then repeated.
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

util::Result<FileLock> FileLock::acquire(const std::filesystem::path& path, LockKind kind,
                                         std::string_view role) {
  auto fd = open_lock_file(path, role);
  if (!fd) return util::fail(std::move(fd.error()));
  // Takes ownership before locking, so the error return below closes the descriptor.
  FileLock held(*fd);
  if (const int error = lock(*fd, kind, true); error != 0) {
    return util::fail(sentence("lock", role, error));
  }
  return held;
}

util::Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                            LockKind kind, std::string_view role) {
  auto fd = open_lock_file(path, role);
  if (!fd) return util::fail(std::move(fd.error()));
  FileLock held(*fd);
  const int error = lock(*fd, kind, false);
  // A busy lock is a success holding an empty optional, which callers can tell from an error.
  if (error == EWOULDBLOCK) return std::optional<FileLock>();
  if (error != 0) return util::fail(sentence("lock", role, error));
  return std::optional<FileLock>(std::move(held));
}

// The source is left with -1, so its destructor does not give up the moved lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up first; overwriting fd_ would leak its descriptor and keep
    // that lock held.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace util::fs
