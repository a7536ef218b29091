#pragma once

// Where replay checkpoints are kept, one per exchange account: a folder of files, or memory.
// Both operations return at once; the file store does its disk access inside the call. Each store
// serialises its operations with one lock, held for the whole operation; when an operation ends
// by an exception while holding it, the lock is unusable from then on and every load and save
// fails with "Event checkpoint unavailable".

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "exchange/protocol/replay/checkpoint.hpp"
#include "util/result.hpp"

namespace exchange::protocol::replay {

inline constexpr std::string_view kUnavailable = "Event checkpoint unavailable";
inline constexpr std::string_view kInvalid = "Saved event checkpoint is invalid";
inline constexpr std::string_view kUnreadable = "Could not read saved event checkpoint";

// A mutex that becomes unusable when the work run under it throws.
class StoreLock {
 public:
  template <typename F>
  auto run(F&& work) -> decltype(work()) {
    std::lock_guard held(mutex_);
    if (poisoned_) return util::fail(std::string(kUnavailable));
    try {
      return work();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The checkpoint saved under `key`, the empty one when none is saved, or an error sentence.
  virtual util::Result<Checkpoint> load(const std::string& key) = 0;
  virtual util::Status save(const std::string& key, const Checkpoint& checkpoint) = 0;
};

// One file per account in `directory`: the SHA-256 of the key as lower-case hex, then ".json".
// A save writes "<stem>.pending" (0600), flushes it and renames it over the file; a failed save
// leaves the file as it was. A file that cannot be read as a checkpoint is moved aside to
// "<stem>.invalid" (replacing an older one) before the load fails with "Saved event checkpoint is
// invalid", so that no later save overwrites it; when it cannot be moved aside the load fails
// with "Could not read saved event checkpoint" and the file stays where it is.
class FileCheckpoints final : public CheckpointStore {
 public:
  explicit FileCheckpoints(std::filesystem::path directory,
                           std::shared_ptr<StoreLock> lock = std::make_shared<StoreLock>());

  std::filesystem::path path(std::string_view key) const;

  util::Result<Checkpoint> load(const std::string& key) override;
  util::Status save(const std::string& key, const Checkpoint& checkpoint) override;

 private:
  std::filesystem::path directory_;
  std::shared_ptr<StoreLock> lock_;
};

// Checkpoints by key in memory; loads return independent copies.
class MemoryCheckpoints final : public CheckpointStore {
 public:
  util::Result<Checkpoint> load(const std::string& key) override;
  util::Status save(const std::string& key, const Checkpoint& checkpoint) override;

 private:
  StoreLock lock_;
  std::map<std::string, Checkpoint> saved_;
};

}  // namespace exchange::protocol::replay
