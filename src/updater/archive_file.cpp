/*
 * Backs a download with a disk file that has no directory entry, so closing the descriptor is
 * enough to free its space. Appends go at the tracked size and reads keep their own offset, so
 * neither relies on the descriptor's file position. System errors come back as sentences.
 */
#include "updater/archive_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace updater {
namespace {

std::string os_error(int error) { return std::system_category().message(error); }

}  // namespace

util::Result<ArchiveFile> ArchiveFile::create() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR is how a kernel that does not know O_TMPFILE answers, EOPNOTSUPP a file system without
  // it; other errors are final.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / "veltrano-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    return util::fail("No temporary file could be made for the download (" + os_error(errno) + ").");
  }
  return ArchiveFile(fd);
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status ArchiveFile::append(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t written = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(size_));
    if (written < 0) {
      if (errno == EINTR) continue;
      return util::fail("The download could not be written (" + os_error(errno) + ").");
    }
    piece.remove_prefix(static_cast<std::size_t>(written));
    // A short write moves both on by what was taken: of 100 bytes with 60 written, the next turn
    // writes 40 at the new end.
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

util::Status ArchiveFile::read(const std::function<util::Status(std::string_view)>& each) const {
  std::string buffer(kPiece, '\0');
  std::uint64_t at = 0;
  while (at < size_) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return util::fail("The download could not be read (" + os_error(errno) + ").");
    // size_ counts only bytes that were written, so an earlier end of file means that the file was
    // cut.
    if (got == 0) return util::fail("The download is shorter than what was written.");
    at += static_cast<std::uint64_t>(got);
    if (auto handed = each(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !handed) {
      return handed;
    }
  }
  return {};
}

}  // namespace updater
