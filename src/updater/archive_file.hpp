#pragma once

// A downloaded release archive, kept in a file without a name in the temporary folder: written
// as it arrives, read back in pieces, and gone with its last holder or with the process, so that
// nothing is ever left behind.

#include <cstdint>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace updater {

class ArchiveFile {
 public:
  // The pieces handed to a reader are at most this long.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  static util::Result<ArchiveFile> create();

  ArchiveFile(ArchiveFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  // Adds `piece` at the end.
  util::Status append(std::string_view piece);
  std::uint64_t size() const { return size_; }
  // Hands the whole content to `each`, from the start, piece by piece; stops at its first failure.
  util::Status read(const std::function<util::Status(std::string_view piece)>& each) const;

 private:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace updater
