#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace account_state {

// The identity of the last prepared account: a change of account wipes the per-account caches.
class AccountState {
 public:
  virtual ~AccountState() = default;

  // Records the account; true when it differs from the last prepared one (or there was none).
  virtual util::Result<bool> prepare(std::string_view account_id) = 0;
};

// The identity in the file "real-last-account" (the id's exact bytes); the caches are the replay
// checkpoint directory beside it. A new identity is written only after the caches are gone.
class FileAccountState final : public AccountState {
 public:
  FileAccountState(std::filesystem::path last_account, std::filesystem::path cache_directory)
      : last_account_(std::move(last_account)), cache_directory_(std::move(cache_directory)) {}

  util::Result<bool> prepare(std::string_view account_id) override;

 private:
  std::filesystem::path last_account_;
  std::filesystem::path cache_directory_;
};

// The identity in memory only.
class MemoryAccountState final : public AccountState {
 public:
  util::Result<bool> prepare(std::string_view account_id) override;

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

inline constexpr const char* kLastAccountFileName = "real-last-account";
inline constexpr const char* kCheckpointDirectoryName = "real-stream-checkpoints";

}  // namespace account_state
