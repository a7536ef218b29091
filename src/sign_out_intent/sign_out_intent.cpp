/*
 * Keeps the progress of a sign-out in one small file, with no copy in memory, so that it outlasts
 * the process. The file's existence means a sign-out is pending, and the exact content "revoked"
 * means the server's part is done. The expected order is pending, revoked, cleared.
 */
#include "sign_out_intent/sign_out_intent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace sign_out_intent {
namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kRevoked = "revoked";

// Writes the text over the file in place (created when missing, truncated otherwise).
bool write_in_place(const std::filesystem::path& path, std::string_view text) {
  // The file exists from here on, even before its text is written, so `is_pending` already answers
  // true.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that came late, so it counts as a failure too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

util::Result<bool> FileSignOutIntent::is_pending() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path_, ec);
  if (ec) return util::fail("Could not read pending sign-out state");
  return exists;
}

util::Status FileSignOutIntent::mark_pending() {
  const auto parent = path_.parent_path();
  // A bare file name has no parent and is refused, as is a path ending in a slash.
  if (parent.empty() || !path_.has_filename()) return util::fail("Invalid sign-out state path");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // default permissions: 0777 less the umask
  if (ec) return util::fail("Could not create sign-out state directory");
  if (!write_in_place(path_, kPending)) return util::fail("Could not save pending sign-out state");
  return {};
}

util::Status FileSignOutIntent::clear() {
  // A missing file counts as cleared, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return util::fail("Could not clear pending sign-out state");
  }
  return {};
}

util::Status FileSignOutIntent::mark_server_revoked() {
  // Unlike `mark_pending`, this does not create the directory, which must already exist.
  if (!write_in_place(path_, kRevoked)) return util::fail("Could not save revocation confirmation");
  return {};
}

util::Result<bool> FileSignOutIntent::server_revocation_pending() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file means no sign-out is under way, so there is nothing to revoke.
    if (errno == ENOENT) return false;
    return util::fail("Could not read revocation state");
  }
  std::string content;
  char buffer[256];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kRevoked.size()) break;  // already not exactly "revoked"
  }
  ::close(fd);
  if (!ok) return util::fail("Could not read revocation state");
  // An empty or partly written marker also counts as unconfirmed, so an interrupted write never
  // passes for a revocation.
  return content != kRevoked;
}

}  // namespace sign_out_intent
