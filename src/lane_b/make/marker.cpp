/*
 * Keeps a warning on disk whose whole signal is that the file is there: nothing here reads its
 * content back. The path is derived from the store path, and the other functions work on that path
 * without sharing any state in memory.
 */
#include "lane_b/make/marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/fs/atomic_write.hpp"

namespace lane_b::make::marker {
namespace {
constexpr std::string_view kContent = "{\"schemaVersion\":1,\"withdrawalUnconfirmed\":true}\n";
constexpr std::string_view kWriteFailed = "Could not persist withdrawal warning";
}  // namespace

std::filesystem::path path(const std::filesystem::path& store_path) {
  // A store at "a.json" gives "a.withdrawal-pending"; a name without an extension gets one added.
  return std::filesystem::path(store_path).replace_extension("withdrawal-pending");
}

util::Status write(const std::filesystem::path& marker_path) {
  const auto folder = marker_path.parent_path();
  // A bare file name has an empty parent and is refused before anything is created.
  if (folder.empty() || !util::fs::create_private_directory(folder, "the Make folder")) {
    return util::fail(std::string(kWriteFailed));
  }
  if (!util::fs::atomic_write(marker_path, kContent, "the withdrawal warning")) {
    return util::fail(std::string(kWriteFailed));
  }
  return {};
}

bool exists(const std::filesystem::path& marker_path) {
  struct stat info {};
  // lstat does not follow links, so even a dangling link counts as present.
  if (::lstat(marker_path.c_str(), &info) == 0) return true;
  // Only these two errors prove absence; EACCES, for example, answers true.
  return errno != ENOENT && errno != ENOTDIR;
}

void remove(const std::filesystem::path& marker_path) { ::unlink(marker_path.c_str()); }

}  // namespace lane_b::make::marker
