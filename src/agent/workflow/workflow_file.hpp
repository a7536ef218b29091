#pragma once

// The workflow file of one exchange account: "agent-workflows/real/{sha256 of the account id}.json",
// compact JSON of at most 4 MiB, read once when the workflow binds to the account and replaced
// whole after every change, so that the disk always holds either the previous or the new record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/workflow/saved.hpp"
#include "util/result.hpp"

namespace agent::workflow {

inline constexpr std::string_view kUnreadableWorkflow =
    "Saved agent settings couldn't be read. Reset to start fresh.";
inline constexpr std::string_view kOverBounds = "Agent history failed bounded-state validation";
inline constexpr std::string_view kNoAccountFile = "Account workflow unavailable";
inline constexpr std::string_view kCreateStorage = "Could not create local strategy storage";
inline constexpr std::string_view kSaveFailed = "Could not save local strategy";
inline constexpr std::string_view kProtectFailed = "Could not protect local strategy";
inline constexpr std::string_view kEncodeFailed = "Could not encode local strategy";
inline constexpr std::string_view kStorageLimit = "Agent history storage limit reached";
inline constexpr std::string_view kReplaceFailed = "Could not replace local strategy";

// The file name of an account: the lower-case hexadecimal SHA-256 of its id, then ".json".
std::string workflow_file_name(std::string_view account_id);

// A record read from a file, upgraded and valid.
struct LoadedWorkflow {
  Saved saved;
  // The file held a maker risk policy older than the current version: the upgraded record is to
  // be written back at once.
  bool write_back = false;
};

// Reads an account's file: none when it does not exist; kUnreadableWorkflow when it cannot be read,
// holds more than 4 MiB, is not a record by the file's rules (an unknown or repeated key, a value of
// the wrong type, a fraction or a negative where a whole number belongs, "schemaVersion" above 255)
// or cannot be upgraded. Only reads.
util::Result<std::optional<LoadedWorkflow>> read_workflow_file(const std::filesystem::path& path);

// The record as written: compact, keys in the record's order.
std::string encode_workflow(const Saved& saved);

// Where the workflow writes: the folder given at start-up (none: nothing is ever written) and the
// bound account's file (none while no account identity is known).
struct WorkflowStorage {
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> file;
};

// Writes `saved` whole over the account's file, with its "allListed" limits first resolved against
// `listed` when a catalog is known (the record passed in is not changed). Refuses an invalid record
// (kOverBounds) and more than 4 MiB (kStorageLimit); with no folder it writes nothing and succeeds,
// with a folder but no file it fails with kNoAccountFile. The file is private (0600); the old file
// stays whole on every failure.
util::Status write_workflow_file(const WorkflowStorage& storage, const Saved& saved,
                                 const std::optional<std::vector<std::string>>& listed,
                                 StoredTextMemo* memo = nullptr);

}  // namespace agent::workflow
