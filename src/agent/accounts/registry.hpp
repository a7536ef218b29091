#pragma once

// The registry of additional agent accounts: each has a private home under
// <data>/agent-accounts/<kind>/<id> in which the program keeps its own credential, so that a run,
// test or sign-in for that account never touches the default sign-in. The list is kept in
// "agent-accounts.json" beside the folder. Only Codex accounts can be added, and only while the
// installed Codex is the audited release. The registry is a plain value behind the agent
// control's accounts lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/accounts/scope.hpp"
#include "agent/detection/detected_cli.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::accounts {

inline constexpr std::size_t kMaxFileBytes = 16'384;
inline constexpr std::size_t kMaxRecords = 8;
inline constexpr std::size_t kMaxPerKind = 4;
inline constexpr std::string_view kAuditedCodex = "codex-cli 0.164.0";
inline constexpr const char* kClaudeUnavailable =
    "Additional Claude accounts are unavailable: credential isolation for this installed CLI has "
    "not been verified.";
inline constexpr const char* kCodexNotAudited =
    "Additional accounts require the audited Codex CLI 0.164.0. The default CLI login is "
    "unchanged.";

// One registered account. JSON {"id", "kind", "label"}; other keys refused.
struct Account {
  std::string id;
  detection::CliKind kind = detection::CliKind::codex;
  std::string label;

  bool operator==(const Account&) const = default;
};
const util::json::Record<Account>& json_record(util::json::Tag<Account>);

// One account as the interface shows it.
struct View {
  std::string id;
  detection::CliKind kind = detection::CliKind::codex;
  std::string label;
  bool is_default = false;
  std::optional<std::string> email;  // always none
  std::optional<std::string> cli_path;
  std::string version;
  detection::AuthStatus auth_status = detection::AuthStatus::unknown;
  bool ready = false;
  std::optional<std::uint64_t> last_health_check_at;
  std::string message;

  static View make(std::string id, detection::CliKind kind, std::string label,
                   const std::optional<detection::DetectedCli>& detection,
                   std::optional<std::uint64_t> last_check);
};
const util::json::Record<View>& json_record(util::json::Tag<View>);

// Whether accounts can be added for one kind.
struct Capability {
  detection::CliKind kind = detection::CliKind::codex;
  bool can_add = false;
  std::optional<std::string> reason;
  std::uint64_t max_accounts = 5;
};
const util::json::Record<Capability>& json_record(util::json::Tag<Capability>);

// Claude Code, then Codex, from the control's detected programs.
std::vector<Capability> capabilities(const std::vector<detection::DetectedCli>& detected);

// The trimmed label, 1 to 64 characters without control characters, or
// "Use an account label of 1 to 64 characters".
util::Result<std::string> label(std::string_view text);

// Creates the folder (parents not created) or, when it exists as a real directory, sets it to
// 0700; anything else in its place is refused.
util::Status private_dir(const std::filesystem::path& path);

// "default" is no registered account; an additional account's id is 32 lower-case hex digits.
bool is_hex_id(std::string_view id);

class Registry {
 public:
  // The empty registry without a folder that the control starts with.
  Registry() = default;
  // Reads "<storage>.json"; never fails: a failure leaves the list empty and sets the load error.
  static Registry load(const std::filesystem::path& storage);

  // Writes the list to the registry file (temporary file, flush, move); memory unchanged.
  util::Status save(const std::vector<Account>& accounts) const;
  util::Result<Account> add(detection::CliKind kind, std::string_view label_text,
                            const std::optional<detection::DetectedCli>& detection);
  util::Status rename(std::string_view id, std::string_view label_text);
  util::Status remove(std::string_view id, bool confirmed);
  // Keeps a detection of a registered account of the detection's kind; discards others.
  void update(std::string_view id, const detection::DetectedCli& detection);
  util::Result<Scope> scope_path(std::string_view id, detection::CliKind kind) const;
  util::Result<Scope> scope(std::string_view id, detection::CliKind kind) const;

  const std::vector<Account>& accounts() const { return accounts_; }
  const Account* find(std::string_view id) const;
  const std::optional<std::filesystem::path>& storage() const { return storage_; }
  const std::optional<std::string>& load_error() const { return load_error_; }
  const std::map<std::string, detection::DetectedCli>& detections() const { return detections_; }

 private:
  std::vector<Account> accounts_;
  std::optional<std::filesystem::path> storage_;
  std::optional<std::string> load_error_;
  std::map<std::string, detection::DetectedCli> detections_;
};

}  // namespace agent::accounts
