#pragma once

#include <filesystem>

#include "config/config.hpp"
#include "util/result.hpp"

namespace storage {

// The storage profile of this build. There is one: production ("real"), whose stores carry "real"
// in their folder or file names.
class StorageProfile {
 public:
  // The data directory, given the per-user application-data folder of the application identifier.
  // For this build's one profile it is that folder itself. Every state file lives under it.
  static std::filesystem::path data_dir(const std::filesystem::path& app_data_folder);
};

// The per-user application-data folder of the application identifier:
// "$XDG_DATA_HOME/app.brightfold.desktop", or "$HOME/.local/share/app.brightfold.desktop" when
// XDG_DATA_HOME is unset, empty or not an absolute path. Fails with a sentence when HOME is not an
// absolute path either. Nothing is created.
util::Result<std::filesystem::path> app_data_folder(const config::EnvLookup& env);
// The same from this process's environment.
util::Result<std::filesystem::path> app_data_folder();

// Creates `folder` with mode 0700 when it does not exist (missing parents too, also 0700). An
// existing folder is left as it is. Fails with a sentence naming the folder.
util::Status create_private_folder(const std::filesystem::path& folder);

}  // namespace storage
