/*
 * Makes a uniquely named folder with `mkdtemp` and deletes the tree on destruction, ignoring
 * errors.
 */
#include "agent/temp_folder.hpp"

#include <stdlib.h>

namespace agent {

util::Result<TempFolder> TempFolder::create(std::string_view failure) {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return util::fail(std::string(failure));
  std::string pattern = (base / "veltrano-agent-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return util::fail(std::string(failure));
  return TempFolder(pattern);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A moved-from value has an empty path and removes nothing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace agent
