/*
 * Finds the application's data folder from the environment and creates folders that only their
 * owner can enter. Lookup and creation are separate steps: the lookup touches no disk, and the
 * creation takes any path. Failures come back as full sentences.
 */
#include "storage/storage_profile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/app_info.hpp"

namespace storage {
namespace {

// A base folder from the environment: set, non-empty and absolute, as the XDG base directory
// rules ask; anything else is ignored.
std::optional<std::filesystem::path> absolute_folder(const config::EnvLookup& env,
                                                     std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// Names the folder that was asked for, even when the step that failed concerned one of its
// parents.
util::Status creation_failed(const std::filesystem::path& folder, int error) {
  return util::fail("Could not create the data folder " + folder.string() + ": " +
                    std::strerror(error) + ".");
}

}  // namespace

std::filesystem::path StorageProfile::data_dir(const std::filesystem::path& app_data_folder) {
  return app_data_folder;
}

util::Result<std::filesystem::path> app_data_folder(const config::EnvLookup& env) {
  // XDG_DATA_HOME wins when it is usable; a relative or empty value falls through to HOME.
  if (auto base = absolute_folder(env, "XDG_DATA_HOME")) return *base / config::kAppIdentifier;
  if (auto home = absolute_folder(env, "HOME")) {
    return *home / ".local" / "share" / config::kAppIdentifier;
  }
  return util::fail(
      "The data folder cannot be located: neither XDG_DATA_HOME nor HOME names an absolute "
      "folder.");
}

util::Result<std::filesystem::path> app_data_folder() {
  return app_data_folder(config::process_env);
}

util::Status create_private_folder(const std::filesystem::path& folder) {
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists. For /a/b/c with only /a present, `missing` becomes /a/b/c,
  // /a/b.
  for (auto current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return util::fail("Could not create the data folder " + folder.string() + ": " +
                          current.string() + " exists and is not a folder.");
      }
      // Folders that already exist are left alone and keep their permissions.
      break;
    }
    // ENOTDIR means that something further up is not a folder. The climb goes on until it reaches
    // that entry, so the message can name it.
    if (errno != ENOENT && errno != ENOTDIR) return creation_failed(folder, errno);
    missing.push_back(current);
    // The root is its own parent; without this the loop would not end there.
    if (current == current.parent_path()) break;
  }
  // `mkdir` makes one level at a time, so the outermost folder has to come first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // The `chmod` below is skipped as well, so the other creator's permissions stay.
      if (errno == EEXIST) continue;  // created meanwhile by someone else
      return creation_failed(folder, errno);
    }
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(it->c_str(), 0700) != 0) return creation_failed(folder, errno);
  }
  struct stat info {};
  // What appeared in the meantime under EEXIST may be a file, so the result is checked again. An
  // empty path skips both loops and fails here.
  if (::stat(folder.c_str(), &info) != 0) return creation_failed(folder, errno);
  if (!S_ISDIR(info.st_mode)) {
    return util::fail("Could not create the data folder " + folder.string() +
                      ": it exists and is not a folder.");
  }
  return {};
}

}  // namespace storage
