#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace agent {

// A new private folder (mode 0700) in the system's temporary folder, removed with everything in
// it when the value goes.
class TempFolder {
 public:
  // `failure` is the sentence returned when the folder cannot be made.
  static util::Result<TempFolder> create(std::string_view failure);

  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace agent
