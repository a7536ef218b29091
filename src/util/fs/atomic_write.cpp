/*
 * Replaces a file's content by writing a temporary sibling and renaming it over the target, so
 * readers see either the old file or the new one. The public writers differ only in the Fill
 * callback and the temporary name they pass to write_through, which runs the steps in a fixed
 * order: create, permissions, content, flush, close, rename, folder flush. Two guards own the
 * descriptor and the temporary name, so a return before the rename cleans up both. Failures carry
 * the step reached and a finished sentence. A separate helper creates private folders.
 */
#include "util/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include "util/random.hpp"

namespace util::fs {
namespace {

// Bounds how many random names are tried when each one already exists.
constexpr int kNameAttempts = 32;

std::string os_error(int error) { return std::system_category().message(error); }

// Builds the sentence from role, cause and system message. The error number arrives by value, so
// it is fixed before the caller's guards run close or unlink, which may change errno.
std::unexpected<WriteFailure> failure(WriteStep step, std::string_view role, std::string_view what,
                                      int error) {
  std::string sentence;
  // This step comes after the rename, so the sentence must not claim that the save failed: the
  // target already holds the new content.
  if (step == WriteStep::sync_directory) {
    sentence = "Could not make " + std::string(role) +
               " durable: the new content is in place, but " + std::string(what) + " (" +
               os_error(error) + ").";
  } else {
    sentence = "Could not save " + std::string(role) + ": " + std::string(what) + " (" +
               os_error(error) + ").";
  }
  return std::unexpected(WriteFailure{step, std::move(sentence)});
}

// Closes a descriptor once; keeps the first close error.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  // 0, or the errno of a failed close.
  int close() {
    // Makes a second call harmless: after an explicit close the destructor finds -1 and cannot
    // close a number the system has since given to another file.
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR; never retry.
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  // Owned; -1 once closed.
  int fd_;
};

// Removes the temporary file unless it was moved into place.
class TemporaryName {
 public:
  explicit TemporaryName(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    // The result is ignored, since the failure that led here is already being returned.
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Returns 0 or an errno. One write may take fewer bytes than offered: if 4 of 10 are taken, the
// view shrinks to the last 6 and the loop offers those.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      // Interrupted before anything was written, so the same remaining bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Returns 0 or the first errno other than EINTR; an interrupted flush is simply started again.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

namespace {

// Writes the whole content to the open temporary file.
using Fill = std::function<std::expected<void, WriteFailure>(int fd)>;

// Runs the whole replacement. An empty temporary_name asks for a random name; otherwise that name
// is used inside the target's folder. The fill callback is called once, before this returns, so it
// may refer to the caller's data.
std::expected<void, WriteFailure> write_through(const std::filesystem::path& target,
                                                std::string_view temporary_name, const Fill& fill,
                                                std::string_view role,
                                                const WriteOptions& options) {
  // The temporary file goes into the target's own folder because rename cannot move a file across
  // file systems.
  std::filesystem::path folder = target.parent_path();
  // A bare file name such as "data.json" has no parent path, and an empty path could not be opened
  // for the folder flush at the end.
  if (folder.empty()) folder = ".";

  // 1. A new temporary file that no one else can have opened (or the named one, truncated).
  int fd = -1;
  std::filesystem::path temporary;
  if (!temporary_name.empty()) {
    temporary = folder / temporary_name;
    // There is no O_EXCL here, so a leftover of this name is reused and emptied. The mode 0600
    // counts only when the file is created; a leftover keeps its old bits until the fchmod below.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return failure(WriteStep::create, role, "the temporary file could not be created", errno);
    }
  }
  // Skipped when the named file is already open. Only a name collision is worth another draw; any
  // other error ends the loop at once, as does a collision on the last attempt, where attempt is
  // 31 and attempt + 1 reaches 32.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = util::random::alphanumeric(6);
    if (!suffix) {
      return std::unexpected(
          WriteFailure{WriteStep::create, "Could not save " + std::string(role) +
                                              ": no name could be drawn for a temporary file."});
    }
    temporary = folder / (".tmp" + *suffix);
    // O_EXCL makes creation fail if the name exists, so this never opens a file that another
    // writer made.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kNameAttempts)) {
      return failure(WriteStep::create, role, "a temporary file could not be created", errno);
    }
  }
  Descriptor file(fd);
  // Declared only after the open succeeded, so a failed open never removes a file this call did
  // not open. From here each early return unlinks the name and then closes the descriptor.
  TemporaryName name(temporary);

  // 2. Exact permissions, whatever the file-creation mask.
  if (::fchmod(file.get(), static_cast<mode_t>(options.mode)) != 0) {
    return failure(WriteStep::protect, role, "the temporary file's permissions could not be set",
                   errno);
  }
  // 3. The whole content, then stable storage.
  if (auto filled = fill(file.get()); !filled) return std::unexpected(std::move(filled.error()));
  // The flush must precede the rename; otherwise a crash could leave the target's name on a file
  // whose content never reached the disk.
  if (options.durable) {
    if (const int error = fsync_retrying(file.get()); error != 0) {
      return failure(WriteStep::flush, role, "the content could not be flushed to stable storage",
                     error);
    }
  }
  // Closed explicitly because close can report a delayed write error, which the destructor would
  // drop. It happens before the rename, so such an error still leaves the old file in place.
  if (const int error = file.close(); error != 0) {
    return failure(WriteStep::write, role, "the content could not be written", error);
  }
  // 4. The move over the target.
  if (::rename(name.path().c_str(), target.c_str()) != 0) {
    return failure(WriteStep::rename, role, "the new file could not be moved into place", errno);
  }
  // The temporary name no longer belongs to this call; unlinking it now could remove a file that
  // another writer has created under the same name.
  name.keep();
  if (!options.durable) return {};

  // 5. The folder, so that the move itself is durable.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    return failure(WriteStep::sync_directory, role, "its folder could not be opened", errno);
  }
  Descriptor folder_file(folder_fd);
  if (const int error = fsync_retrying(folder_file.get()); error != 0) {
    return failure(WriteStep::sync_directory, role,
                   "its folder could not be flushed to stable storage", error);
  }
  return {};
}

}  // namespace

namespace {

// The callback holds views, not copies, of content and role; both must outlive the write_through
// call it is passed to.
Fill whole(std::string_view content, std::string_view role) {
  return [content, role](int fd) -> std::expected<void, WriteFailure> {
    if (const int error = write_all(fd, content); error != 0) {
      return failure(WriteStep::write, role, "the content could not be written", error);
    }
    return {};
  };
}

}  // namespace

std::expected<void, WriteFailure> atomic_write(const std::filesystem::path& target,
                                               std::string_view content, std::string_view role,
                                               const WriteOptions& options) {
  return write_through(target, {}, whole(content, role), role, options);
}

std::expected<void, WriteFailure> atomic_write_via(const std::filesystem::path& target,
                                                   std::string_view temporary_name,
                                                   std::string_view content, std::string_view role,
                                                   const WriteOptions& options) {
  return write_through(target, temporary_name, whole(content, role), role, options);
}

std::expected<void, WriteFailure> atomic_write_pieces(const std::filesystem::path& target,
                                                      const Produce& produce, std::string_view role,
                                                      const WriteOptions& options) {
  // Adapts a producer to Fill: each piece goes straight to the descriptor, and failed_write
  // remembers a system error beside the Status that the producer sees.
  const Fill fill = [&produce, role](int fd) -> std::expected<void, WriteFailure> {
    std::optional<WriteFailure> failed_write;
    const PieceWriter write = [fd, role, &failed_write](std::string_view piece) -> util::Status {
      if (const int error = write_all(fd, piece); error != 0) {
        failed_write = failure(WriteStep::write, role, "the content could not be written", error).error();
        return util::fail(failed_write->sentence);
      }
      return {};
    };
    auto produced = produce(write);
    // Checked before the producer's own result, so a producer that ignores a failed piece, or
    // returns another sentence for it, still yields the original write failure and no rename
    // follows.
    if (failed_write) return std::unexpected(std::move(*failed_write));
    if (!produced) return std::unexpected(WriteFailure{WriteStep::write, std::move(produced.error())});
    return {};
  };
  return write_through(target, {}, fill, role, options);
}

util::Status create_private_directory(const std::filesystem::path& directory,
                                      std::string_view role) {
  const auto fail_with = [&](std::string_view what, int error) {
    return util::fail("Could not create " + std::string(role) + ": " + std::string(what) + " (" +
                      os_error(error) + ").");
  };
  if (directory.empty()) {
    return util::fail("Could not create " + std::string(role) + ": no folder was named.");
  }
  // Each missing folder on the way down is created private; existing ones are left as they are.
  std::filesystem::path prefix;
  // For "/a/b" the prefix grows through "/", "/a" and "/a/b", so every parent exists before its
  // child is made.
  for (const auto& part : directory) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int error = errno;
    struct stat info {};
    // An existing entry is accepted when it is a folder; stat follows symbolic links, so a link to
    // a folder counts too.
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (error == EEXIST) return fail_with("a file that is not a folder is in the way", ENOTDIR);
    return fail_with("a folder could not be created", error);
  }
  // Needed even after mkdir: that mode is narrowed by the file-creation mask, and a folder that
  // already existed kept its own. Parents are not touched here.
  if (::chmod(directory.c_str(), 0700) != 0) {
    return fail_with("its permissions could not be set", errno);
  }
  return {};
}

}  // namespace util::fs
