/*
 * Checks the three places that hold sign-in state on the machine: the device key in the system
 * keyring, the sign-out marker file and the record of the last account. Tests act through a store
 * and then look past it, at the raw keyring item or the file's bytes, so the stored format is
 * pinned as well as the answers. File tests each work in their own temporary directory. Keyring
 * tests share one real item and run only when VELTRANO_TEST_KEYRING names their mode; otherwise
 * they skip. Failures are compared by their exact sentence, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "account_state/account_state.hpp"
#include "config/app_info.hpp"
#include "keychain/secret_schema.hpp"
#include "keychain/system_keychain.hpp"
#include "sign_out_intent/sign_out_intent.hpp"

namespace {

namespace fs = std::filesystem;

keychain::DeviceKey key(std::string key_id, std::string account_id, std::string secret) {
  return keychain::DeviceKey{std::move(key_id), std::move(account_id), util::SecretBuffer(secret)};
}

// A file that cannot be opened reads as no text rather than failing, so existence is checked
// separately where it matters.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line runs; missing directories are not created.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X's in place with a unique suffix, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/veltrano-stores-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // Removes the whole tree, so a test that takes permissions away inside it must give them back
  // first.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// ---- the system keyring ------------------------------------------------------------------------
// These run inside a private D-Bus session with a real keyring daemon, started by
// system_keyring_test.sh, which sets VELTRANO_TEST_KEYRING.

// Puts a raw password in the item, the way another program (or an older version) could have.
void plant(const std::string& password) {
  GError* error = nullptr;
  // The service and account attributes identify the item, so planting again replaces the previous
  // password. A failed ASSERT here returns from this helper only, not from the calling test.
  ASSERT_TRUE(secret_password_store_sync(keychain::generic_password_schema(), SECRET_COLLECTION_DEFAULT, "planted",
                                         password.c_str(), nullptr, &error, "service",
                                         std::string(config::kAppIdentifier).c_str(), "account",
                                         "device-key", nullptr));
  ASSERT_EQ(error, nullptr);
}

// Reads the stored text without the store's own decoding. An absent item and a failed lookup both
// come back as nullopt.
std::optional<std::string> raw_item() {
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(keychain::generic_password_schema(), nullptr, &error, "service",
                                                std::string(config::kAppIdentifier).c_str(),
                                                "account", "device-key", nullptr);
  if (error) g_error_free(error);
  if (password == nullptr) return std::nullopt;
  std::string text = password;
  // libsecret owns the allocation, so the text is copied first and the original released with its
  // matching function.
  secret_password_free(password);
  return text;
}

// Fixture for tests against the running keyring daemon. Skipping in SetUp also keeps the test body
// from running.
class SystemKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("VELTRANO_TEST_KEYRING");
    if (mode == nullptr || std::string_view(mode) != "daemon") {
      GTEST_SKIP() << "needs the keyring session of system_keyring_test.sh";
    }
    // The item outlives each test within the session, so every test begins by deleting it. This
    // relies on deletion succeeding when there is nothing to delete.
    ASSERT_TRUE(store.delete_());
  }
  keychain::SystemKeychain store{std::string(config::kAppIdentifier)};
};

TEST_F(SystemKeychain, StoresLoadsAndDeletesTheKey) {
  EXPECT_EQ(store.load().value(), std::nullopt);  // no item: no key
  ASSERT_TRUE(store.store(key("key-1", "acct-1", "s3cret")));
  // Pins the exact record, including the order of its members, since keys already saved have to
  // stay readable.
  EXPECT_EQ(raw_item(), R"({"key_id":"key-1","account_id":"acct-1","secret":"s3cret"})");
  auto loaded = store.load();
  // There are two layers: the outer result says whether the keyring could be read, the inner
  // optional whether it held a key.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->key_id, "key-1");
  EXPECT_EQ((*loaded)->account_id, "acct-1");
  EXPECT_EQ((*loaded)->secret.view(), "s3cret");

  ASSERT_TRUE(store.store(key("key-2", "acct-1", "other")));  // replaces
  EXPECT_EQ(store.load().value()->key_id, "key-2");
  EXPECT_TRUE(store.delete_());
  EXPECT_TRUE(store.delete_());  // twice in a row
  EXPECT_EQ(store.load().value(), std::nullopt);
}

TEST_F(SystemKeychain, RefusesToStoreAKeyOfAnotherModeAndWritesNothing) {
  // The last key is complete, so it is its "mock-only-device-key:" prefix that gets it refused.
  const keychain::DeviceKey bad_keys[] = {key("", "acct", "s"), key("k", "", "s"),
                                          key("k", "acct", ""),
                                          key("k", "acct", "mock-only-device-key:abc")};
  for (const auto& bad : bad_keys) {
    EXPECT_EQ(store.store(bad).error(), "Device credential does not match the selected mode");
  }
  keychain::DeviceKey no_ids{std::nullopt, std::nullopt, util::SecretBuffer("s")};
  EXPECT_FALSE(store.store(no_ids));
  // A store opened under another application identifier refuses even a complete key.
  keychain::SystemKeychain other("org.example.other");
  EXPECT_EQ(other.store(key("k", "a", "s")).error(),
            "Device credential does not match the selected mode");
  // SetUp emptied the item, so finding none shows that the refusals came before any write.
  EXPECT_EQ(raw_item(), std::nullopt);
}

// Plants raw records and checks how load sorts them. Unknown members are accepted. A missing or
// null id makes the record "Incomplete", whereas a missing or non-text secret, a repeated member
// or text that is not JSON makes it "Invalid". A well-formed record with the mock prefix gets the
// same mode error as when storing.
TEST_F(SystemKeychain, ReadsStoredRecordsStrictly) {
  struct Case {
    std::string password;
    std::string expected;  // empty: loads
  };
  const Case cases[] = {
      {R"({"key_id":"k","account_id":"a","secret":"s","extra":[1]})", ""},
      {R"({"account_id":"a","secret":"s"})", "Incomplete saved device credential"},
      {R"({"key_id":null,"account_id":"a","secret":"s"})", "Incomplete saved device credential"},
      {R"({"key_id":"k","account_id":"","secret":"s"})", "Incomplete saved device credential"},
      {R"({"key_id":"k","account_id":"a","secret":""})", "Incomplete saved device credential"},
      {R"({"key_id":"k","account_id":"a","secret":"mock-only-device-key:x"})",
       "Device credential does not match the selected mode"},
      {"not json", "Invalid saved device credential"},
      {R"({"key_id":"k","account_id":"a"})", "Invalid saved device credential"},
      {R"({"key_id":"k","account_id":"a","secret":7})", "Invalid saved device credential"},
      {R"({"key_id":"k","key_id":"k","account_id":"a","secret":"s"})",
       "Invalid saved device credential"},
  };
  for (const auto& c : cases) {
    // Adds the record to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.password);
    plant(c.password);
    auto loaded = store.load();
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ((*loaded)->secret.view(), "s");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
}

// With no Secret Service on the bus every operation fails with its sentence.
TEST(SystemKeychainWithoutService, EveryOperationFailsWithItsSentence) {
  // Uses plain TEST because the SystemKeychain fixture asserts a successful delete in SetUp, which
  // cannot happen without the service.
  const char* mode = std::getenv("VELTRANO_TEST_KEYRING");
  if (mode == nullptr || std::string_view(mode) != "absent") {
    GTEST_SKIP() << "needs the bus-less run of system_keyring_test.sh";
  }
  keychain::SystemKeychain store{std::string(config::kAppIdentifier)};
  // The key itself is acceptable, so the error comes from the keyring and not from the mode check.
  EXPECT_EQ(store.store(key("k", "a", "s")).error(), "Could not save device key in the system keyring");
  EXPECT_EQ(store.load().error(), "Could not read device key from the system keyring");
  EXPECT_EQ(store.delete_().error(), "Could not delete device key from the system keyring");
}

// ---- the sign-out marker -----------------------------------------------------------------------

TEST(FileSignOutIntent, MovesThroughPendingAndRevoked) {
  // Walks the marker through its whole life: absent, "pending", "revoked", absent again. The
  // file's existence answers is_pending and its content answers server_revocation_pending.
  TempDir dir;
  const auto path = dir.path / "data" / "nested" / "real-sign-out-pending";
  sign_out_intent::FileSignOutIntent intent(path);
  EXPECT_FALSE(intent.is_pending().value());
  EXPECT_FALSE(intent.server_revocation_pending().value());
  EXPECT_TRUE(intent.clear());  // nothing to clear

  ASSERT_TRUE(intent.mark_pending());  // creates the missing directories
  EXPECT_EQ(read(path), "pending");
  EXPECT_TRUE(intent.is_pending().value());
  EXPECT_TRUE(intent.server_revocation_pending().value());

  ASSERT_TRUE(intent.mark_server_revoked());
  EXPECT_EQ(read(path), "revoked");
  // Confirming the revocation does not finish the sign-out: the marker stays until clear removes
  // it, and only the server part is settled.
  EXPECT_TRUE(intent.is_pending().value());
  EXPECT_FALSE(intent.server_revocation_pending().value());

  ASSERT_TRUE(intent.clear());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(intent.is_pending().value());
  EXPECT_FALSE(intent.server_revocation_pending().value());
}

TEST(FileSignOutIntent, AnythingButExactlyRevokedLeavesTheRevocationPending) {
  TempDir dir;
  const auto path = dir.path / "real-sign-out-pending";
  sign_out_intent::FileSignOutIntent intent(path);
  // A single trailing newline is enough to miss the match. Damaged or cut-off content therefore
  // causes the revocation to be tried again rather than forgotten.
  for (std::string_view content : {"revoked\n", "pending", "", "revokedrevoked", "garbage"}) {
    write(path, content);
    EXPECT_TRUE(intent.is_pending().value()) << content;
    EXPECT_TRUE(intent.server_revocation_pending().value()) << content;
  }
}

TEST(FileSignOutIntent, FailuresAreSentences) {
  TempDir dir;
  // A directory where the marker should be: it exists, but it can be neither written nor read.
  fs::create_directories(dir.path / "real-sign-out-pending");
  sign_out_intent::FileSignOutIntent intent(dir.path / "real-sign-out-pending");
  // Each operation has its own sentence, so the message tells which step failed even though one
  // directory causes all four.
  EXPECT_EQ(intent.mark_pending().error(), "Could not save pending sign-out state");
  EXPECT_EQ(intent.mark_server_revoked().error(), "Could not save revocation confirmation");
  EXPECT_EQ(intent.server_revocation_pending().error(), "Could not read revocation state");
  EXPECT_EQ(intent.clear().error(), "Could not clear pending sign-out state");
  // The revocation confirmation does not create the directory.
  sign_out_intent::FileSignOutIntent elsewhere(dir.path / "missing" / "real-sign-out-pending");
  // Unlike mark_pending, which creates missing directories, this expects the marker's directory to
  // be there already.
  EXPECT_EQ(elsewhere.mark_server_revoked().error(), "Could not save revocation confirmation");
  // A bare file name, with no directory part, gets the path error.
  EXPECT_EQ(sign_out_intent::FileSignOutIntent("real-sign-out-pending").mark_pending().error(),
            "Invalid sign-out state path");
  // A file where the directory should be.
  write(dir.path / "blocker", "x");
  sign_out_intent::FileSignOutIntent blocked(dir.path / "blocker" / "real-sign-out-pending");
  // "blocker" is a regular file, so no directory can be made in its place, and the error names
  // that step rather than the write.
  EXPECT_EQ(blocked.mark_pending().error(), "Could not create sign-out state directory");
}

// ---- the last account ----------------------------------------------------------------------------

TEST(FileAccountState, WipesTheCachesOnlyWhenTheAccountChanges) {
  // prepare returns true when the account differs from the recorded one, after removing the caches
  // and recording the new name. The steps below depend on each other, as each starts from the
  // identity the previous one left.
  TempDir dir;
  const auto last = dir.path / "data" / "real-last-account";
  const auto caches = dir.path / "data" / "real-stream-checkpoints";
  account_state::FileAccountState state(last, caches);

  fs::create_directories(caches);
  write(caches.parent_path() / "real-stream-checkpoints" / "a.bin", "x");
  EXPECT_TRUE(state.prepare("acct-1").value());  // no file yet: the caches go
  EXPECT_FALSE(fs::exists(caches));
  EXPECT_EQ(read(last), "acct-1");
  // No ".pending" sibling may be left beside the record after a successful change.
  EXPECT_FALSE(fs::exists(dir.path / "data" / "real-last-account.pending"));

  fs::create_directories(caches);
  EXPECT_FALSE(state.prepare("acct-1").value());  // same account: caches kept
  EXPECT_TRUE(fs::exists(caches));

  // The trailing space makes this a different account: names are compared without trimming.
  EXPECT_TRUE(state.prepare("acct-1 ").value());  // exact comparison
  EXPECT_FALSE(fs::exists(caches));
  EXPECT_EQ(read(last), "acct-1 ");
  // The caches are already gone here, so this also shows that a wipe with nothing to remove
  // succeeds.
  EXPECT_TRUE(state.prepare("acct-2").value());
  EXPECT_EQ(read(last), "acct-2");
}

TEST(FileAccountState, AFailedWipeKeepsTheOldIdentity) {
  // Root may delete the file whatever the directory's mode, so the wipe would succeed and the test
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const auto last = dir.path / "real-last-account";
  const auto caches = dir.path / "real-stream-checkpoints";
  write(last, "acct-1");
  fs::create_directories(caches / "inner");
  write(caches / "inner" / "f", "x");
  ::chmod((caches / "inner").c_str(), 0500);  // its file cannot be removed
  account_state::FileAccountState state(last, caches);
  // The wipe has to come before the new identity is written. Were "acct-2" recorded first, the
  // next prepare would see no change and leave the caches of "acct-1" in place for the new
  // account.
  EXPECT_EQ(state.prepare("acct-2").error(), "Could not clear previous account caches");
  EXPECT_EQ(read(last), "acct-1");
  ::chmod((caches / "inner").c_str(), 0700);
  // The record still says "acct-1", so the same call counts as a change again and wipes what is
  // left. Write permission was restored just before, which also lets TempDir remove the tree.
  EXPECT_TRUE(state.prepare("acct-2").value());  // the next prepare retries the wipe
  EXPECT_EQ(read(last), "acct-2");
}

TEST(FileAccountState, FailuresAreSentences) {
  TempDir dir;
  // An identity that exists but cannot be read is an error, unlike a missing one, which counts as
  // a change of account.
  fs::create_directories(dir.path / "real-last-account");  // unreadable as a file
  account_state::FileAccountState unreadable(dir.path / "real-last-account", dir.path / "c");
  EXPECT_EQ(unreadable.prepare("a").error(), "Could not read previous account identity");
  EXPECT_EQ(account_state::FileAccountState("real-last-account", dir.path / "c").prepare("a").error(),
            "Invalid account state path");
}

TEST(MemoryAccountState, ReportsEveryChange) {
  account_state::MemoryAccountState state;
  EXPECT_TRUE(state.prepare("a").value());
  EXPECT_FALSE(state.prepare("a").value());
  EXPECT_TRUE(state.prepare("b").value());
  // Only the latest account is remembered, so going back to "a" after "b" is a change again.
  EXPECT_TRUE(state.prepare("a").value());
}

}  // namespace
