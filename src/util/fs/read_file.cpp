/*
 * Reads the start of a file into a string with a growing buffer, keeping a missing file apart from
 * real errors.
 */
#include "util/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace util::fs {

util::Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path,
                                                      std::size_t limit, std::string_view role) {
  const auto fail_with = [&](std::string_view verb, int error) {
    return util::fail("Could not " + std::string(verb) + " " + std::string(role) + " (" +
                      std::system_category().message(error) + ").");
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_with("open", errno);
  }
  // In chunks, so that a small file costs no buffer of the whole limit.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  int error = 0;
  while (bytes.size() < limit) {
    const std::size_t before = bytes.size();
    const std::size_t want = std::min(kChunk, limit - before);
    // Grown before the read and trimmed to what arrived: with 100 bytes held and 30 read, the size
    // ends at 130.
    bytes.resize(before + want);
    const ssize_t got = ::read(fd, bytes.data() + before, want);
    if (got < 0) {
      // Saved before later calls can change errno. The trim drops the unread space, so a retry
      // after EINTR starts from the same size.
      const int failure = errno;
      bytes.resize(before);
      if (failure == EINTR) continue;
      error = failure;
      break;
    }
    bytes.resize(before + static_cast<std::size_t>(got));
    // Zero bytes means end of file; a short read alone does not, so the loop goes on.
    if (got == 0) break;
  }
  ::close(fd);
  if (error != 0) return fail_with("read", error);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace util::fs
