/*
 * Builds the command line that runs a program under one account's own home, after checking on disk
 * that the folders and the credential file are private. The three methods form a chain: command
 * calls check_auth_file, which calls validate_path, and the first failure travels back as the
 * sentence the caller gets. Nothing is remembered between calls, so each command rests on a fresh
 * look at the file system.
 */
#include "agent/accounts/scope.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include "agent/accounts/registry.hpp"
#include "config/config.hpp"

namespace agent::accounts {
namespace {

// Clears the account-sensitive variables the login files may have set, then runs the program
// with the account's home. Written once per shell: zsh lists its parameters with ${(k)parameters},
// bash with compgen.
std::string account_script(const std::string& shell) {
  // Just the file name counts, so /bin/zsh and /opt/bin/zsh both take the zsh form; other shells
  // get compgen.
  const bool zsh = std::filesystem::path(shell).filename() == "zsh";
  return std::string("brightfold_account_home=$1; shift; brightfold_account_env=(); for "
                     "brightfold_account_name in ") +
         (zsh ? "${(k)parameters}" : "$(compgen -v)") +
         "; do case $brightfold_account_name in CODEX_*|OPENAI_*|AZURE_OPENAI_*|CHATGPT_*) "
         "brightfold_account_env+=(-u \"$brightfold_account_name\");; esac; done; umask 077; exec "
         "/usr/bin/env \"${brightfold_account_env[@]}\" CODEX_HOME=\"$brightfold_account_home\" "
         "\"$@\"";
}

constexpr std::array<const char*, 11> kRemovedVariables = {
    "OPENAI_API_KEY",
    "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN",
    "CODEX_REFRESH_TOKEN_URL_OVERRIDE",
    "CODEX_REVOKE_TOKEN_URL_OVERRIDE",
    "CODEX_APP_SERVER_LOGIN_CLIENT_ID",
    "OPENAI_BASE_URL",
    "OPENAI_API_BASE",
    "OPENAI_ORG_ID",
    "OPENAI_ORGANIZATION",
    "OPENAI_PROJECT_ID",
};

}  // namespace

util::Status Scope::validate_path(bool home_required) const {
  if (!is_hex_id(id) || !home.is_absolute() || home.filename().string() != id)
    return util::fail("Invalid agent account directory");
  const auto kind_folder = home.parent_path();
  const auto storage = kind_folder.parent_path();
  // The parent of the root is the root itself, so a home placed directly under "/" gives two equal
  // folders and is refused here.
  if (kind_folder == home || storage == kind_folder || kind_folder.empty() || storage.empty())
    return util::fail("Invalid account directory");
  for (const auto* folder : {&home, &kind_folder, &storage}) {
    if (folder == &home && !home_required) continue;
    struct stat entry {};
    if (::lstat(folder->c_str(), &entry) != 0)
      return util::fail("Agent account directory is unavailable");
    // The mask keeps the file type and all twelve mode bits, so 0755 fails, and so does 01700 with
    // its sticky bit. As lstat does not follow links, a symbolic link to a private directory fails
    // too.
    if ((entry.st_mode & (S_IFMT | 07777)) != (S_IFDIR | 0700))
      return util::fail("Agent account directories must be private, real directories");
  }
  return {};
}

util::Result<bool> Scope::check_auth_file() const {
  if (auto valid = validate_path(true); !valid) return util::fail(valid.error());
  struct stat entry {};
  if (::lstat((home / "auth.json").c_str(), &entry) != 0) {
    // A missing file is an ordinary answer, not an error; other lstat failures refuse the account.
    if (errno == ENOENT) return false;
    return util::fail(
        "Account credential permissions could not be verified. Check permissions before using "
        "this account.");
  }
  if ((entry.st_mode & (S_IFMT | 07777)) != (S_IFREG | 0600) || entry.st_nlink != 1)
    return util::fail(
        "Account credentials must be a private regular file with mode 0600. Fix permissions "
        "before using this account.");
  return true;
}

util::Result<process::Command> Scope::command(const std::filesystem::path& program) const {
  // Only an error stops here: false, meaning no credential file yet, still yields a command.
  if (auto present = check_auth_file(); !present) return util::fail(present.error());
  auto command = process::cli_shell(program, config::process_env("SHELL"));
  command.set_env("CODEX_HOME", home.string());
  // These go before the shell starts; the script clears by pattern again because login files can
  // set them anew.
  for (const char* name : kRemovedVariables) command.remove_env(name);
  // After -c and its script, the next argument becomes $0, so "zsh" fills that place, the home is
  // $1, and shift leaves the program and its arguments in "$@".
  command.arg("-lc")
      .arg(account_script(command.program))
      .arg("zsh")
      .arg(home.string())
      .arg(program.string())
      .arg("-c")
      .arg("cli_auth_credentials_store=\"file\"");
  return command;
}

}  // namespace agent::accounts
