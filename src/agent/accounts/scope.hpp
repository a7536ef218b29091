#pragma once

#include <filesystem>
#include <string>

#include "agent/process/command.hpp"
#include "util/result.hpp"

namespace agent::accounts {

// An additional Codex account: its id (32 lower-case hexadecimal digits) and its home, the
// private folder that becomes CODEX_HOME (storage/codex/<id>).
struct Scope {
  std::string id;
  std::filesystem::path home;

  // Same id, and the same home component by component.
  bool operator==(const Scope&) const = default;

  // The id, the home's name, and the home, its kind folder and its storage folder being private
  // real directories (mode 0700); `home_required` false skips reading the home itself.
  util::Status validate_path(bool home_required) const;

  // The account's "auth.json", read without following a link: true when it is a private regular
  // file (mode 0600, one link), false when it does not exist, or a sentence.
  util::Result<bool> check_auth_file() const;

  // The command that runs the program for this account: the login shell clears every CODEX_*,
  // OPENAI_*, AZURE_OPENAI_* and CHATGPT_* variable, sets umask 077 and CODEX_HOME, then replaces
  // itself with the program and the arguments "-c" and `cli_auth_credentials_store="file"`. The
  // caller appends the program's own arguments.
  util::Result<process::Command> command(const std::filesystem::path& program) const;
};

}  // namespace agent::accounts
