#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/detection/cli_kind.hpp"
#include "util/json/fwd.hpp"

namespace util::json {
class Writer;
}

namespace agent::detection {

enum class AuthStatus { missing, signedIn, signedOut, rejected, unknown, testing };
enum class AuthMethod { apiKey, subscription, unknown };
enum class TestErrorCategory {
  Authentication,
  UsageLimit,
  Timeout,
  Configuration,
  Process,
  UnexpectedOutput,
  Cancelled
};

const util::json::Enum<AuthStatus>& json_enum(util::json::Tag<AuthStatus>);
const util::json::Enum<AuthMethod>& json_enum(util::json::Tag<AuthMethod>);
const util::json::Enum<TestErrorCategory>& json_enum(util::json::Tag<TestErrorCategory>);
// "Authentication", "UsageLimit", … as the readiness test's message names them.
std::string_view debug_name(TestErrorCategory category);

// The certified releases: Claude Code 2.1.322, Codex 0.164.0; later patch releases of the same
// series only after a readiness test succeeded.
struct Certification {
  CliKind kind;
  bool ready = false;
  std::optional<std::string> reason;

  void write(util::json::Writer& w) const;
};

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// The detection state of one program.
struct DetectedCli {
  CliKind kind = CliKind::codex;
  bool found = false;
  bool signed_in = false;
  AuthStatus auth_status = AuthStatus::missing;
  AuthMethod auth_method = AuthMethod::unknown;
  std::optional<TestErrorCategory> test_error;
  std::optional<std::string> test_reason;
  std::string version;  // Codex keeps the "codex-cli " prefix
  std::string message;
  std::optional<std::filesystem::path> path;  // never written
  bool test_verified = false;                 // never written

  // A fresh record: not found, status missing.
  static DetectedCli initial(CliKind kind, std::optional<std::filesystem::path> path);

  // Sets the status and what follows from it (signed-in flag, verified mark, test error and
  // reason cleared, message). Set `auth_method` first.
  void set_status(AuthStatus status);
  bool certified_profile() const;
  Certification certification() const;

  // The nine keys kind, found, signedIn, authStatus, authMethod, testError, testReason, version,
  // message; absent values as null.
  void write(util::json::Writer& w) const;
};

// (major, minor, patch) of the version text's first line, or nothing.
std::optional<Version> version_number(CliKind kind, std::string_view text);

// The version token of a `--version` answer: the whole text for Codex ("codex-cli X"), the token
// for Claude Code; empty without one.
std::string version_from_output(CliKind kind, std::string_view text);

// A status query's answer, as read: whether the program exited with 0, and its output.
struct StatusReading {
  bool success = false;
  std::string text;
};

AuthMethod auth_method(CliKind kind, std::string_view text);
AuthStatus classify(CliKind kind, std::string_view version, const std::optional<StatusReading>& reading);

}  // namespace agent::detection
