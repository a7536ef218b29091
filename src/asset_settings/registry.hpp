#pragma once

// The asset settings of every exchange account, one file each under
// <data>/asset-settings/<mode>/<sha256 of the account id>.json. Every read, check and write goes
// through one registry under its one file lock, so that a read never sees a half-done change. Every
// operation looks at the file again; the document last read is kept with the file's identity
// (device, inode, size, modification and change times) and parsed again only when that identity
// changed, since the agent polls and the Make lane's steps read it many times a second.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "asset_settings/saved.hpp"
#include "util/async/async_mutex.hpp"
#include "util/fs/atomic_write.hpp"
#include "util/result.hpp"

namespace asset_settings::commands {
struct Pending;
}  // namespace asset_settings::commands

namespace asset_settings {

inline constexpr std::size_t kMaxFileBytes = 1'048'576;

// Moves a complete text into place at a path (temporary file, flush, rename, folder flush). The
// registry uses the shared atomic writer; tests give one that fails a chosen step.
using FileWriter = std::function<std::expected<void, util::fs::WriteFailure>(
    const std::filesystem::path& target, std::string_view content)>;
FileWriter default_writer();

// The one writer of settings files: validates, makes the folder (and missing ones above it)
// private, writes the compact text through a new 0600 temporary file and moves it over the
// target. Done once the file is in place: a failed folder flush after the move is not reported,
// since the new document is then the one in force. A failure before the move leaves the old file
// and gives kUnreadable.
util::Status write(const std::filesystem::path& path, const Saved& saved,
                   const FileWriter& writer = default_writer());

class Registry {
 public:
  Registry(std::filesystem::path data_directory, std::string mode,
           FileWriter writer = default_writer());
  ~Registry();

  // <data>/asset-settings/<mode>/<hex sha256>.json; kUnreadable for an id that is empty or longer
  // than 128 bytes. Touches no file.
  util::Result<std::filesystem::path> path(std::string_view account_id) const;

  // The account's document, migrated from the older agent and Make limits when it has no file.
  util::Result<Saved> load(std::string_view account_id);
  // Saves a reviewed draft based on `expected_revision`; the document as saved (revision + 1).
  util::Result<Saved> save(std::string_view account_id, std::uint64_t expected_revision,
                           Saved draft);
  // Records what the catalog lists now: listed symbols join the observed assets; observed or
  // configured assets missing from the listing become delisted. Writes only when that changed
  // something.
  util::Result<Saved> observe_catalog(std::string_view account_id,
                                      const std::vector<std::string>& listed);
  // Marks the migration acknowledged (no write when it already is).
  util::Result<Saved> acknowledge_migration(std::string_view account_id);

  // Held by the apply command for its whole run.
  util::async::AsyncMutex& command_lock() { return command_lock_; }

  // The one review kept for the apply command, whatever the account: a new one replaces it, and
  // taking it leaves the slot empty (none when it was). kUnreadable once the slot's lock is broken.
  util::Status put_pending(commands::Pending pending);
  util::Result<std::unique_ptr<commands::Pending>> take_pending();

  const std::filesystem::path& data_directory() const { return data_directory_; }
  const std::string& mode() const { return mode_; }

 private:
  // Runs `body` under the file lock; an exception inside breaks the lock for every later call.
  template <typename T, typename F>
  util::Result<T> locked(F&& body);
  util::Result<Saved> load_locked(std::string_view account_id);
  util::Result<Saved> migrate_locked(std::string_view account_id,
                                     const std::filesystem::path& target);

  // What identifies the content of a file without reading it.
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Read {
    FileIdentity identity;
    Saved saved;
  };

  std::filesystem::path data_directory_;
  std::string mode_;
  FileWriter writer_;
  std::mutex file_lock_;
  bool broken_ = false;  // under file_lock_
  std::map<std::filesystem::path, Read> last_read_;  // under file_lock_: the valid documents read
  util::async::AsyncMutex command_lock_;
  std::mutex pending_lock_;
  bool pending_broken_ = false;                 // under pending_lock_
  std::unique_ptr<commands::Pending> pending_;  // under pending_lock_
};

}  // namespace asset_settings
