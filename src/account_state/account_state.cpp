/*
 * Tells whether an account differs from the one prepared last, and in the file-backed form wipes
 * the caches on a change. The steps run as compare, clear, then record, so a failed clear leaves
 * the old identity on disk and the next call tries again. The in-memory form only compares and
 * stores, under its mutex.
 */
#include "account_state/account_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fs/atomic_write.hpp"

namespace account_state {
namespace {

enum class ReadOutcome { read, missing, failed };

// Appends the file's bytes to out. ENOENT alone means missing, so a file that exists but cannot be
// opened is reported as a failure and not taken for a first run.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  char buffer[4096];
  ReadOutcome outcome = ReadOutcome::read;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) outcome = ReadOutcome::failed;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

}  // namespace

util::Result<bool> FileAccountState::prepare(std::string_view account_id) {
  std::string previous;
  switch (read_file(last_account_, previous)) {
    case ReadOutcome::read:
      // The match is byte for byte: a trailing newline in the file would count as another account.
      if (previous == account_id) return false;
      break;
    case ReadOutcome::failed: return util::fail("Could not read previous account identity");
    case ReadOutcome::missing: break;
  }
  std::error_code ec;
  std::filesystem::remove_all(cache_directory_, ec);  // a missing directory is no error
  if (ec) return util::fail("Could not clear previous account caches");

  const auto parent = last_account_.parent_path();
  if (parent.empty() || !last_account_.has_filename()) return util::fail("Invalid account state path");
  std::filesystem::create_directories(parent, ec);  // default permissions: 0777 less the umask
  if (ec) return util::fail("Could not create account state directory");

  util::fs::WriteOptions options;
  options.durable = false;
  const std::string temporary = last_account_.filename().string() + ".pending";
  if (!util::fs::atomic_write_via(last_account_, temporary, account_id, "the account identity",
                                  options)) {
    return util::fail("Could not save account identity");
  }
  return true;
}

util::Result<bool> MemoryAccountState::prepare(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  // The first call reports a change even for an empty id, because last_ is still unset.
  const bool changed = !last_ || *last_ != account_id;
  last_ = std::string(account_id);
  return changed;
}

}  // namespace account_state
