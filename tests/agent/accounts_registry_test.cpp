/*
 * Exercises the account registry against a real temporary folder: additions, label rules, the
 * limits of the saved file, renaming, removal, and the permission checks made before a CLI may use
 * an account. A registry is loaded for a storage folder, while its records live in a JSON file
 * beside that folder, so the tests look at both the returned errors and what is left on disk.
 * Expected errors are compared as full texts, which makes the wording part of the contract. Small
 * helpers build the records, programs and file modes that the cases share.
 */
#include "agent/accounts/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "util/support/temp_dir.hpp"

namespace agent::accounts {
namespace {

namespace fs = std::filesystem;
using detection::CliKind;
using detection::DetectedCli;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type bits, which lets a folder compare equal to plain 0700.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The temporary stream is closed at the end of the statement, so the text is flushed before the
// next call reads the file. Earlier content is truncated.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

DetectedCli codex(std::string version = "codex-cli 0.164.0") {
  DetectedCli cli = DetectedCli::initial(CliKind::codex, fs::path("/usr/bin/codex"));
  cli.found = true;
  cli.version = std::move(version);
  return cli;
}

// The key order and the lack of spaces match the saved form byte for byte, as
// FirstAdditionCreatesPrivateFolders compares against it. Values are not escaped, so they must
// hold no quote or backslash.
std::string record(std::string id, std::string kind = "codex", std::string label = "work") {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","label":")" + label + R"("})";
}

// Valid for n from 0 to 9: hex_id(1) is 31 zeros and a "1", while 10 would end in ":", which is
// not a hex digit.
std::string hex_id(int n) {
  std::string id(32, '0');
  id[31] = static_cast<char>('0' + n);
  return id;
}

class AccountsTest : public ::testing::Test {
 protected:
  fs::path storage() const { return dir.path() / "agent-accounts"; }
  fs::path file() const { return dir.path() / "agent-accounts.json"; }
  util_test::TempDir dir;
};

TEST_F(AccountsTest, FirstAdditionCreatesPrivateFolders) {
  Registry registry = Registry::load(storage());
  EXPECT_FALSE(registry.load_error().has_value());
  const auto added = registry.add(CliKind::codex, "  Work account  ", codex());
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_TRUE(is_hex_id(added->id));
  EXPECT_EQ(added->label, "Work account");
  EXPECT_EQ(mode_of(storage()), 0700u);
  EXPECT_EQ(mode_of(storage() / "codex"), 0700u);
  EXPECT_EQ(mode_of(storage() / "codex" / added->id), 0700u);
  // Only the folder of the added kind is made.
  EXPECT_FALSE(fs::exists(storage() / "claude"));
  EXPECT_EQ(read(file()), "[" + record(added->id, "codex", "Work account") + "]");
  EXPECT_EQ(Registry::load(storage()).accounts(), registry.accounts());
  EXPECT_TRUE(registry.scope(added->id, CliKind::codex).has_value());
}

TEST_F(AccountsTest, AdditionRefusals) {
  Registry registry = Registry::load(storage());
  EXPECT_EQ(registry.add(CliKind::claude, "x", codex()).error(), kClaudeUnavailable);
  EXPECT_EQ(registry.add(CliKind::codex, "x", std::nullopt).error(), kCodexNotAudited);
  // One patch step away from the accepted version is already refused.
  EXPECT_EQ(registry.add(CliKind::codex, "x", codex("codex-cli 0.164.1")).error(), kCodexNotAudited);
  // The version text still matches here, so the refusal comes from found alone.
  DetectedCli missing = codex();
  missing.found = false;
  EXPECT_EQ(registry.add(CliKind::codex, "x", missing).error(), kCodexNotAudited);
  // Four additions reach the limit of five, so the default account takes one of the places.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry.add(CliKind::codex, "a", codex()).has_value());
  EXPECT_EQ(registry.add(CliKind::codex, "fifth", codex()).error(),
            "Five accounts are already configured for this agent");
  // capabilities() is given the programs and not the registry, so a full registry doesn't turn
  // can_add off.
  EXPECT_TRUE(capabilities({codex()}).at(1).can_add);
  EXPECT_EQ(Registry().add(CliKind::codex, "x", codex()).error(), "Account storage is unavailable");
  EXPECT_EQ(Registry::load("relative/agent-accounts").add(CliKind::codex, "x", codex()).error(),
            "Account storage must be an absolute path");
}

TEST_F(AccountsTest, FailedSaveLeavesNoHome) {
  // Loading comes before the folder is put in the file's place, so the load meets no file and just
  // the later save fails.
  Registry registry = Registry::load(storage());
  fs::create_directory(file());  // a folder in place of the registry file: the move fails
  EXPECT_EQ(registry.add(CliKind::codex, "w", codex()).error(), "Could not save account labels");
  EXPECT_TRUE(registry.accounts().empty());
  // The kind's folder stays, but the home made for the new account has been taken back.
  EXPECT_TRUE(fs::is_empty(storage() / "codex"));
}

TEST_F(AccountsTest, Labels) {
  EXPECT_EQ(label("  Work  ").value(), "Work");
  // 64 characters of four bytes each make 256 bytes and are accepted, so the limit counts
  // characters and not bytes.
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(label(emoji).value(), emoji);
  EXPECT_EQ(label("\xE3\x80\x80ok\xC2\xA0").value(), "ok");  // ideographic and no-break spaces
  // In order: an inner tab, blanks that trim to nothing, an empty text, 65 characters, the control
  // character U+0085, and 64 emoji plus one letter. The literal is split before "b" because a hex
  // escape would otherwise take that letter as a further digit.
  for (const std::string& refused :
       {std::string("a\tb"), std::string("   "), std::string(), std::string(65, 'x'),
        std::string("a\xC2\x85" "b"), emoji + "x"}) {
    EXPECT_EQ(label(refused).error(), "Use an account label of 1 to 64 characters") << refused;
  }
}

TEST_F(AccountsTest, FileSizeLimit) {
  std::string text = "[" + record(hex_id(1)) + "]";
  // Trailing spaces are valid JSON whitespace, so the file grows to exactly the limit without
  // changing its meaning. One more space below is refused for size alone.
  text.append(kMaxFileBytes - text.size(), ' ');
  put(file(), text);
  EXPECT_EQ(Registry::load(storage()).accounts().size(), 1u);
  put(file(), text + " ");
  const Registry large = Registry::load(storage());
  EXPECT_EQ(large.load_error(), "Account labels are too large");
  EXPECT_TRUE(large.accounts().empty());
}

TEST_F(AccountsTest, InvalidFilesAreRefusedWhole) {
  std::string nine = "[";
  // Records 0 to 3 are codex and 4 to 8 are claude, so the codex share stays within the four
  // allowed additions.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + record(hex_id(i), i < 4 ? "codex" : "claude");
  std::string five_codex = "[";
  for (int i = 0; i < 5; ++i) five_codex += (i ? "," : "") + record(hex_id(i));
  // In order: too many records, too many of one kind, a repeated id, uppercase hex digits, an
  // unknown key, a label of 65 characters, an unknown kind, and text after the array.
  const std::string cases[] = {
      nine + "]",
      five_codex + "]",
      "[" + record(hex_id(1)) + "," + record(hex_id(1)) + "]",
      "[" + record(std::string(32, 'A')) + "]",
      R"([{"id":")" + hex_id(1) + R"(","kind":"codex","label":"x","extra":1}])",
      "[" + record(hex_id(1), "codex", std::string(65, 'x')) + "]",
      "[" + record(hex_id(1), "gemini") + "]",
      "[" + record(hex_id(1)) + "] x",
  };
  for (const auto& text : cases) {
    put(file(), text);
    Registry registry = Registry::load(storage());
    EXPECT_EQ(registry.load_error(), "Account labels are invalid") << text;
    EXPECT_TRUE(registry.accounts().empty());
    EXPECT_EQ(registry.add(CliKind::codex, "new", codex()).error(),
              "Repair unreadable account labels before adding an account");
    // The refused addition must not overwrite the file, or the records a user could still repair
    // would be lost.
    EXPECT_EQ(read(file()), text);
  }
}

TEST_F(AccountsTest, RenameAndRemove) {
  Registry registry = Registry::load(storage());
  const Account account = registry.add(CliKind::codex, "old", codex()).value();
  ASSERT_TRUE(registry.rename(account.id, " new ").has_value());
  EXPECT_EQ(Registry::load(storage()).accounts().at(0).label, "new");
  EXPECT_EQ(registry.rename("default", "x").error(), "Account unavailable");

  const char* no_default = "Account unavailable; the Default account cannot be removed";
  // Confirmation is given here, so the refusal is about the id. The default account and an unknown
  // id share one message.
  EXPECT_EQ(registry.remove("default", true).error(), no_default);
  EXPECT_EQ(registry.remove(hex_id(9), true).error(), no_default);
  EXPECT_EQ(registry.remove(account.id, false).error(),
            "Confirm removing this account and its local CLI directory");
  const fs::path home = storage() / "codex" / account.id;
  // A link inside the home is removed, never followed.
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  put(outside / "keep", "kept");
  fs::create_directory_symlink(outside, home / "link");
  ASSERT_TRUE(registry.remove(account.id, true).has_value());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(read(outside / "keep"), "kept");
  EXPECT_TRUE(registry.accounts().empty());
  // Removing the last account writes an empty array and doesn't delete the file.
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(AccountsTest, RemovingAnAccountWhoseHomeIsGone) {
  Registry registry = Registry::load(storage());
  const Account account = registry.add(CliKind::codex, "gone", codex()).value();
  // fs::remove deletes a directory only when it is empty, so this also relies on a new home having
  // no content.
  fs::remove(storage() / "codex" / account.id);
  ASSERT_TRUE(registry.remove(account.id, true).has_value());
  EXPECT_TRUE(registry.accounts().empty());
}

TEST_F(AccountsTest, ScopeAndCredentialChecks) {
  Registry registry = Registry::load(storage());
  const Account account = registry.add(CliKind::codex, "w", codex()).value();
  const fs::path home = storage() / "codex" / account.id;
  // This scope is kept while the file below changes, so each check has to look at the disk again.
  const Scope scope = registry.scope(account.id, CliKind::codex).value();
  EXPECT_FALSE(scope.check_auth_file().value());  // absent is no error
  EXPECT_TRUE(scope.command("/usr/bin/codex").has_value());

  put(home / "auth.json", "{}");
  fs::permissions(home / "auth.json", fs::perms(0644));
  const char* credentials =
      "Account credentials must be a private regular file with mode 0600. Fix permissions before "
      "using this account.";
  EXPECT_EQ(scope.check_auth_file().error(), credentials);
  fs::permissions(home / "auth.json", fs::perms(0600));
  EXPECT_TRUE(scope.check_auth_file().value());
  // A second hard link leaves the mode at 0600 and the content as it was, so the link count alone
  // causes the refusal.
  ASSERT_EQ(::link((home / "auth.json").c_str(), (dir.path() / "second").c_str()), 0);
  EXPECT_EQ(scope.check_auth_file().error(), credentials);

  const char* private_dirs = "Agent account directories must be private, real directories";
  fs::permissions(home, fs::perms(0755));
  EXPECT_EQ(registry.scope(account.id, CliKind::codex).error(), private_dirs);
  fs::permissions(home, fs::perms(0700));
  // The moved directory keeps mode 0700, so what is refused next is the link standing in its
  // place.
  fs::rename(home, dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "moved", home);
  EXPECT_EQ(registry.scope(account.id, CliKind::codex).error(), private_dirs);
  // The home is still a link at this point, yet the error is about the account: the kind is
  // matched before the directories are checked.
  EXPECT_EQ(registry.scope(account.id, CliKind::claude).error(), "Account unavailable");
}

TEST_F(AccountsTest, ViewsAndCapabilities) {
  // Without a detected program the view falls back to an unknown status and a message asking for a
  // check.
  const View none = View::make("default", CliKind::claude, "Default account", std::nullopt, 42);
  EXPECT_TRUE(none.is_default);
  EXPECT_EQ(none.message, "Check this account's local CLI sign-in status");
  EXPECT_EQ(none.auth_status, detection::AuthStatus::unknown);
  EXPECT_FALSE(none.ready);
  DetectedCli ready = codex();
  ready.auth_method = detection::AuthMethod::subscription;
  ready.set_status(detection::AuthStatus::signedIn);
  ready.test_verified = true;
  const View view = View::make(hex_id(1), CliKind::codex, "w", ready, std::nullopt);
  EXPECT_TRUE(view.ready);
  EXPECT_EQ(view.cli_path, "/usr/bin/codex");

  // Both kinds are listed, Claude first, although only Codex was passed in.
  const auto old = capabilities({codex("codex-cli 0.164.1")});
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].kind, CliKind::claude);
  EXPECT_EQ(old[0].reason, kClaudeUnavailable);
  EXPECT_FALSE(old[1].can_add);
  EXPECT_EQ(old[1].reason, kCodexNotAudited);
  EXPECT_EQ(old[1].max_accounts, 5u);
}

}  // namespace
}  // namespace agent::accounts
