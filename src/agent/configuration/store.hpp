#pragma once

// The saved agent configuration: which agent programs are connected (at most one of each kind),
// which is the default, with model, effort and account; and the readiness cache, the fingerprints
// of installed programs that passed a test. One compact JSON file, "agent-configuration.json",
// read once at start and rewritten whole on every change. The store is a plain value kept behind
// the agent control's configuration lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/configuration/selection.hpp"
#include "agent/detection/detected_cli.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::configuration {

inline constexpr std::size_t kMaxConfigurationBytes = 65'536;
inline constexpr std::size_t kMaxVerified = 10;

// JSON {"agents", "defaultAgent" (null when unset)}.
struct Configuration {
  std::vector<Selection> agents;
  std::optional<detection::CliKind> default_agent;

  bool operator==(const Configuration&) const = default;

  // At most two agents of distinct kinds, a default agent among their kinds, every selection
  // valid.
  util::Status validate() const;
  // A copy of the first agent of the default kind; none without a default or agents.
  std::optional<Selection> default_selection() const;
};

// What was seen of one installed program for one account. JSON {"accountId" (missing: "default"),
// "checkedAt" (null for an observation), "kind", "path", "version", "status", "method"}.
struct Fingerprint {
  std::string account_id = std::string(kDefaultAccount);
  std::optional<std::uint64_t> checked_at;
  detection::CliKind kind = detection::CliKind::codex;
  std::string path;
  std::string version;
  detection::AuthStatus status = detection::AuthStatus::unknown;
  detection::AuthMethod method = detection::AuthMethod::unknown;

  bool operator==(const Fingerprint&) const = default;
  // Equal in everything but the checked-at time.
  bool same_program(const Fingerprint& other) const;

  // The default account's fingerprint of a detected program; none without a version or a path.
  static std::optional<Fingerprint> of(const detection::DetectedCli& cli);
  // Whether `current` counts as an update of this verified fingerprint: same account and kind, a
  // different version, the same method, a status "signedIn" or "unknown", and the same path (or,
  // for Claude Code, the same versioned install folder).
  bool update_of(const Fingerprint& current) const;
};

// The whole file: JSON {"configuration", "verified"}.
struct Saved {
  Configuration configuration;
  std::vector<Fingerprint> verified;

  bool operator==(const Saved&) const = default;
};

const util::json::Record<Configuration>& json_record(util::json::Tag<Configuration>);
const util::json::Record<Fingerprint>& json_record(util::json::Tag<Fingerprint>);
const util::json::Record<Saved>& json_record(util::json::Tag<Saved>);

class Store {
 public:
  // An empty store without a file: changes stay in memory.
  Store() = default;
  // Reads the file; never fails: a failure leaves the empty configuration and sets `error`.
  static Store load(const std::filesystem::path& path);

  // Validates, then writes {configuration, the current verified list}.
  util::Status save(const Configuration& configuration);
  // Writes the document whole (0600 temporary file, flush, rename); `saved` and `error` follow.
  util::Status write(const Saved& next);

  // Records the fingerprint of a program for an account, in memory only.
  void observe_account(std::string_view account_id, const detection::DetectedCli& cli);
  // Decides whether the program counts as ready without a test: may set its status and its
  // verified flag.
  void restore_account(std::string_view account_id, detection::DetectedCli& cli);
  // Records (verified) or forgets (not verified) a successful test of the program for the
  // account; the verified list changes in memory even when the write fails.
  void remember_account(std::string_view account_id, const detection::DetectedCli& cli,
                        bool verified);
  // Forgets an additional account that was removed.
  void forget_account(std::string_view account_id);
  // Whether the program may be offered for reconnecting (a verified install that was updated).
  bool can_reconnect(const detection::DetectedCli& cli) const;

  const Saved& saved() const { return saved_; }
  const std::vector<Fingerprint>& observed() const { return observed_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Saved saved_;
  std::vector<Fingerprint> observed_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> error_;
};

}  // namespace agent::configuration
