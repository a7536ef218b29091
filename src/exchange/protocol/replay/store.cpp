/*
 * Loads and saves checkpoints under a lock, either as files or as map entries. A file load reads
 * the whole text, decodes it and sets an undecodable file aside. A file save encodes first, writes
 * and flushes a pending file, then renames it into place, so the named file changes only in the
 * last step. Ordinary failures come back as results and leave the lock usable.
 */
#include "exchange/protocol/replay/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/sha256.hpp"

namespace exchange::protocol::replay {
namespace {

enum class ReadResult { ok, missing, failed };

// Missing is kept apart from failed because load turns the first into an empty checkpoint and the
// second into an error. After a failure, out may hold part of the file.
ReadResult read_whole(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  char buffer[16384];
  ReadResult result = ReadResult::ok;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = ReadResult::failed;
      break;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return result;
}

// One write may take fewer bytes than asked: if 4096 of 10000 are written, the loop goes on with
// the remaining 5904.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  path.replace_extension(extension);
  return path;
}

}  // namespace

FileCheckpoints::FileCheckpoints(std::filesystem::path directory, std::shared_ptr<StoreLock> lock)
    : directory_(std::move(directory)), lock_(std::move(lock)) {}

std::filesystem::path FileCheckpoints::path(std::string_view key) const {
  // Hashing gives a fixed-length name without separators or dots, whatever the key contains, so
  // with_extension swaps just the ".json".
  return directory_ / (util::sha256::hex(key) + ".json");
}

util::Result<Checkpoint> FileCheckpoints::load(const std::string& key) {
  return lock_->run([&]() -> util::Result<Checkpoint> {
    const std::filesystem::path file = path(key);
    std::string text;
    switch (read_whole(file, text)) {
      case ReadResult::missing:
        return Checkpoint{};
      case ReadResult::failed:
        return util::fail(std::string(kUnreadable));
      case ReadResult::ok:
        break;
    }
    auto checkpoint = decode(text);
    if (checkpoint) return checkpoint;
    // Kept aside, never overwritten: the account's history may still be recovered from it.
    const std::filesystem::path aside = with_extension(file, ".invalid");
    if (::rename(file.c_str(), aside.c_str()) != 0) return util::fail(std::string(kUnreadable));
    return util::fail(std::string(kInvalid));
  });
}

util::Status FileCheckpoints::save(const std::string& key, const Checkpoint& checkpoint) {
  return lock_->run([&]() -> util::Status {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    // Creating a directory that already exists is no error, so this passes on every later save.
    if (error || !std::filesystem::is_directory(directory_, error)) {
      return util::fail("Could not create event checkpoint directory");
    }
    const std::filesystem::path file = path(key);
    // The pending file sits beside the target, which keeps the rename within one directory.
    const std::filesystem::path pending = with_extension(file, ".pending");
    std::string text;
    try {
      text = encode(checkpoint);
    } catch (const std::bad_alloc&) {
      return util::fail("Could not encode event checkpoint");
    }
    // Truncation discards whatever an earlier failed save left in the pending file.
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail("Could not write event checkpoint");
    // The flush must succeed before the rename, or a crash could leave the final name on
    // incomplete contents.
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) return util::fail("Could not save applied event checkpoint");
    if (::rename(pending.c_str(), file.c_str()) != 0) {
      return util::fail("Could not commit applied event checkpoint");
    }
    return {};
  });
}

util::Result<Checkpoint> MemoryCheckpoints::load(const std::string& key) {
  return lock_.run([&]() -> util::Result<Checkpoint> {
    const auto found = saved_.find(key);
    return found == saved_.end() ? Checkpoint{} : found->second;
  });
}

util::Status MemoryCheckpoints::save(const std::string& key, const Checkpoint& checkpoint) {
  return lock_.run([&]() -> util::Status {
    saved_.insert_or_assign(key, checkpoint);
    return {};
  });
}

}  // namespace exchange::protocol::replay
