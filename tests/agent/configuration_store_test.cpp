/*
 * Exercises Store and the value types it persists by planting real files in a temporary folder,
 * loading them and comparing both memory and the bytes on disk. put and read go around the Store,
 * so a test can plant broken text or inspect exactly what was written. The Store tests begin with
 * Store::load, change something through save, remember_account, restore_account or forget_account,
 * and often load the same path again to prove that the change reached the disk. The
 * AgentConfiguration tests touch no file: they check validation, JSON and fingerprint comparison
 * on values alone.
 */
#include "agent/configuration/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace agent::configuration {
namespace {

namespace fs = std::filesystem;
using detection::AuthMethod;
using detection::AuthStatus;
using detection::CliKind;
using detection::DetectedCli;

// Replaces whatever the path held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and a load on the next line sees the whole text. Binary mode keeps the byte
// count exact, which the size limit test depends on.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A file that can't be opened gives an empty string rather than a failure, so a comparison against
// expected text is what reveals it.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The defaults describe a signed-in subscription, so a call needs to name only what it varies.
// test_verified is not set here; a test that later finds it true knows that restore_account did
// it.
DetectedCli program(CliKind kind, std::string path, std::string version,
                    AuthStatus status = AuthStatus::signedIn,
                    AuthMethod method = AuthMethod::subscription) {
  DetectedCli cli = DetectedCli::initial(kind, fs::path(path));
  cli.found = true;
  cli.version = std::move(version);
  cli.auth_method = method;
  cli.set_status(status);
  return cli;
}

// Uses the same defaults as program, so two fingerprints built here differ exactly where their
// arguments do.
Fingerprint print(std::string account, CliKind kind, std::string path, std::string version,
                  AuthStatus status = AuthStatus::signedIn,
                  AuthMethod method = AuthMethod::subscription) {
  Fingerprint out;
  out.account_id = std::move(account);
  out.kind = kind;
  out.path = std::move(path);
  out.version = std::move(version);
  out.status = status;
  out.method = method;
  return out;
}

constexpr const char* kCodexPath = "/usr/local/bin/codex";

class ConfigurationStoreTest : public ::testing::Test {
 protected:
  // Only names the path. The file comes into being when a test calls put or when the Store writes.
  fs::path file() const { return dir.path() / "agent-configuration.json"; }
  // gtest builds a new fixture object for each test, so no test sees a file left by another.
  util_test::TempDir dir;
};

// A missing file is a normal starting state. The text also pins that an absent default agent is
// written as null, whereas an absent account in a selection is left out.
TEST_F(ConfigurationStoreTest, MissingFileIsEmptyWithoutError) {
  const Store store = Store::load(file());
  EXPECT_FALSE(store.error().has_value());
  EXPECT_TRUE(store.saved().configuration.agents.empty());
  EXPECT_EQ(util::json::to_text(store.saved()),
            R"({"configuration":{"agents":[],"defaultAgent":null},"verified":[]})");
}

TEST_F(ConfigurationStoreTest, SizeLimit) {
  std::string text = R"({"configuration":{"agents":[]},"verified":[]})";
  // Trailing spaces are legal JSON whitespace, so padding changes the size and not the meaning.
  // The text is now exactly kMaxConfigurationBytes long, which must still load; one more space
  // below must not.
  text.append(kMaxConfigurationBytes - text.size(), ' ');
  put(file(), text);
  EXPECT_FALSE(Store::load(file()).error().has_value());
  put(file(), text + " ");
  EXPECT_EQ(Store::load(file()).error(), "Agent configuration is too large");
}

// A refused file leaves the Store with an error and an empty configuration, and its bytes stay as
// they were.
TEST_F(ConfigurationStoreTest, LoadRefusals) {
  // Members of one valid entry without braces and without accountId, so that each case can put its
  // own members in front.
  const std::string fingerprint =
      R"("kind":"codex","path":"/bin/codex","version":"codex-cli 0.164.0","status":"signedIn","method":"apiKey")";
  struct Case {
    std::string text;
    const char* error;
  };
  // The first two cases fail on the account id: upper-case letters are refused in the word and in
  // the 32-character form, which other tests use in lower case. The next four put an unknown
  // member at each level: verified entry, configuration, agent and top level. The last one parses,
  // null account included, and fails because its default names claude while only codex is listed.
  const Case cases[] = {
      {R"({"configuration":{"agents":[]},"verified":[{"accountId":"DEFAULT",)" + fingerprint + "}]}",
       "Invalid readiness cache"},
      {R"({"configuration":{"agents":[]},"verified":[{"accountId":")" + std::string(32, 'A') +
           "\"," + fingerprint + "}]}",
       "Invalid readiness cache"},
      {R"({"configuration":{"agents":[]},"verified":[{"extra":1,)" + fingerprint + "}]}",
       "Agent configuration could not be read"},
      {R"({"configuration":{"agents":[],"x":1},"verified":[]})", "Agent configuration could not be read"},
      {R"({"configuration":{"agents":[{"kind":"codex","model":"default","effort":"default","x":1}]},"verified":[]})",
       "Agent configuration could not be read"},
      {R"({"configuration":{"agents":[]},"verified":[],"more":true})",
       "Agent configuration could not be read"},
      {R"({"configuration":{"agents":[{"accountId":null,"kind":"codex","model":"default","effort":"default"}],"defaultAgent":"claude"},"verified":[]})",
       "Choose distinct agents and a configured default"},
  };
  for (const auto& c : cases) {
    put(file(), c.text);
    const Store store = Store::load(file());
    EXPECT_EQ(store.error(), c.error) << c.text;
    EXPECT_TRUE(store.saved().configuration.agents.empty());
    EXPECT_EQ(read(file()), c.text);
  }
  // The first entry opens with a brace and the other ten with a comma before it, giving eleven
  // copies of one entry. The list is refused as a whole, not cut short.
  std::string eleven = R"({"configuration":{"agents":[]},"verified":[)";
  for (int i = 0; i < 11; ++i) eleven += (i ? ",{" : "{") + fingerprint + "}";
  put(file(), eleven + "]}");
  EXPECT_EQ(Store::load(file()).error(), "Invalid readiness cache");

  // The same members load once they stand alone, so the refusals above come from what was added to
  // them. An entry without an accountId belongs to the account "default".
  put(file(), R"({"configuration":{"agents":[]},"verified":[{)" + fingerprint + "}]}");
  const Store defaulted = Store::load(file());
  // gtest evaluates the streamed message only when the assertion fails, so the error is
  // dereferenced only when there is one.
  ASSERT_FALSE(defaulted.error().has_value()) << *defaulted.error();
  EXPECT_EQ(defaulted.saved().verified.at(0).account_id, "default");
}

TEST(AgentConfiguration, ValidateTable) {
  // Starts from cli_default, which carries no account, so two agents of one kind made here count
  // as duplicates.
  const auto agent = [](CliKind kind, std::string model = "default", std::string effort = "default") {
    Selection selection = Selection::cli_default(kind);
    selection.model = std::move(model);
    selection.effort = std::move(effort);
    return selection;
  };
  struct Case {
    Configuration configuration;
    const char* error;  // nullptr: valid
  };
  const char* distinct = "Choose distinct agents and a configured default";
  // An empty configuration is valid, and so is an agent without a default, but a default without
  // its agent is not. The duplicate is also found when it comes after a different first agent. The
  // last two cases have a sound list and default, so only the model and effort can be at fault.
  const Case cases[] = {
      {Configuration{}, nullptr},
      {Configuration{{}, CliKind::codex}, distinct},
      {Configuration{{agent(CliKind::codex), agent(CliKind::codex)}, std::nullopt}, distinct},
      {Configuration{{agent(CliKind::codex), agent(CliKind::claude), agent(CliKind::claude)}, std::nullopt},
       distinct},
      {Configuration{{agent(CliKind::codex)}, std::nullopt}, nullptr},
      {Configuration{{agent(CliKind::claude, "opus", "xhigh")}, CliKind::claude},
       "Choose a listed model and effort for this agent"},
      {Configuration{{agent(CliKind::codex, "default", "max")}, CliKind::codex},
       "Choose a listed model and effort for this agent"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto checked = cases[i].configuration.validate();
    if (cases[i].error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << i;
    } else {
      EXPECT_EQ(checked.error(), cases[i].error) << i;
    }
  }
}

// Writing leaves an absent account out and reading accepts null for it, so both spellings end as
// the same value.
TEST(AgentConfiguration, SelectionJsonLeavesOutAbsentAccount) {
  Selection selection = Selection::cli_default(CliKind::claude);
  EXPECT_EQ(util::json::to_text(selection), R"({"kind":"claude","model":"default","effort":"default"})");
  selection.account_id = "default";
  EXPECT_EQ(util::json::to_text(selection),
            R"({"accountId":"default","kind":"claude","model":"default","effort":"default"})");
  const auto null_account = util::json::decode_text<Selection>(
      R"({"accountId":null,"kind":"codex","model":"default","effort":"high"})");
  ASSERT_TRUE(null_account.has_value());
  EXPECT_FALSE(null_account->account_id.has_value());
}

TEST(AgentConfiguration, FingerprintUpdates) {
  // In this folder the last path component is the version, so the path itself changes with each
  // update.
  const std::string versions = "/home/u/.local/share/claude/versions/";
  struct Case {
    Fingerprint verified;
    Fingerprint current;
    bool update;
  };
  // Only two pairs count as an update: a new version at the same path, and a new version beside
  // the old one in the claude versions folder. The same sibling layout under /opt/a does not. An
  // unchanged version, another path or another account rules it out, as does a current program
  // that is signed out, or of unknown status with another method.
  const Case cases[] = {
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.1"), true},
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0", AuthStatus::signedOut), false},
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print("default", CliKind::codex, "/opt/codex", "codex-cli 0.164.1"), false},
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.1", AuthStatus::signedOut), false},
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.1", AuthStatus::unknown,
             AuthMethod::apiKey),
       false},
      {print("default", CliKind::codex, kCodexPath, "codex-cli 0.164.0"),
       print(std::string(32, 'a'), CliKind::codex, kCodexPath, "codex-cli 0.164.1"), false},
      {print("default", CliKind::claude, versions + "2.1.322", "2.1.322 (Claude Code)"),
       print("default", CliKind::claude, versions + "2.1.330", "2.1.330 (Claude Code)"), true},
      {print("default", CliKind::claude, "/opt/a/2.1.322", "2.1.322 (Claude Code)"),
       print("default", CliKind::claude, "/opt/a/2.1.330", "2.1.330 (Claude Code)"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The stored fingerprint is the receiver and the current one the argument; the cases are
    // written for that direction.
    EXPECT_EQ(cases[i].verified.update_of(cases[i].current), cases[i].update) << i;
  }
}

TEST_F(ConfigurationStoreTest, WritesCompactPrivateFile) {
  Store store = Store::load(file());
  Configuration configuration{{Selection::cli_default(CliKind::codex)}, CliKind::codex};
  ASSERT_TRUE(store.save(configuration).has_value());
  EXPECT_EQ(read(file()),
            R"({"configuration":{"agents":[{"kind":"codex","model":"default","effort":"default"}],)"
            R"("defaultAgent":"codex"},"verified":[]})");
  // Zeroed first, so if stat fails the mode reads as 0 and the permission check fails instead of
  // comparing garbage.
  struct stat info {};
  ::stat(file().c_str(), &info);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Store::load(file()).saved(), store.saved());
  // A refused configuration changes nothing, the error included.
  EXPECT_FALSE(store.save(Configuration{{}, CliKind::claude}).has_value());
  // save has to validate before it replaces what it holds, so the codex selection from the first
  // save is still there.
  EXPECT_EQ(store.saved().configuration, configuration);
}

TEST_F(ConfigurationStoreTest, RestoreMarksAMatchingProgramReady) {
  Store store = Store::load(file());
  // The kind must be configured first: restore_account leaves a program of an unused kind as it
  // was, and then the steps below would prove nothing.
  ASSERT_TRUE(store.save({{Selection::cli_default(CliKind::codex)}, CliKind::codex}).has_value());
  DetectedCli codex = program(CliKind::codex, kCodexPath, "codex-cli 0.164.0");
  store.remember_account("default", codex, true);
  ASSERT_EQ(store.saved().verified.size(), 1u);
  EXPECT_TRUE(store.saved().verified[0].checked_at.has_value());

  // The same install, still signed in: ready without a test.
  DetectedCli again = program(CliKind::codex, kCodexPath, "codex-cli 0.164.0");
  // A second Store on the same path shows that remember_account wrote the file itself, without
  // another save.
  Store reloaded = Store::load(file());
  reloaded.restore_account("default", again);
  EXPECT_EQ(again.auth_status, AuthStatus::signedIn);
  EXPECT_TRUE(again.test_verified);

  // An update keeps the old verification on file for the reconnect offer, but needs a test.
  DetectedCli updated = program(CliKind::codex, kCodexPath, "codex-cli 0.164.1");
  // Same path, version 0.164.0 on file and 0.164.1 found: the entry stays, but the reported
  // signed-in status is lowered to unknown.
  reloaded.restore_account("default", updated);
  EXPECT_EQ(updated.auth_status, AuthStatus::unknown);
  EXPECT_FALSE(updated.test_verified);
  EXPECT_EQ(reloaded.saved().verified.size(), 1u);
  // Asked after the status has dropped to unknown, so the offer can't depend on the program still
  // counting as signed in.
  EXPECT_TRUE(reloaded.can_reconnect(updated));

  // A moved install is no update: the verification is forgotten and the file rewritten.
  DetectedCli moved = program(CliKind::codex, "/opt/codex", "codex-cli 0.164.1");
  // This step comes last because it removes the entry that the two before it rely on.
  reloaded.restore_account("default", moved);
  EXPECT_EQ(moved.auth_status, AuthStatus::unknown);
  EXPECT_TRUE(reloaded.saved().verified.empty());
  EXPECT_TRUE(Store::load(file()).saved().verified.empty());
}

// Nothing is configured or verified here, so the two results differ only by account: the default
// one keeps its reported status, the one with its own id loses it.
TEST_F(ConfigurationStoreTest, RestoreLeavesAnUnusedProgramSignedIn) {
  Store store = Store::load(file());
  DetectedCli claude = program(CliKind::claude, "/usr/bin/claude", "2.1.322 (Claude Code)");
  store.restore_account("default", claude);
  EXPECT_EQ(claude.auth_status, AuthStatus::signedIn);  // no agent of its kind configured
  DetectedCli account = program(CliKind::codex, kCodexPath, "codex-cli 0.164.0");
  store.restore_account(std::string(32, 'a'), account);
  EXPECT_EQ(account.auth_status, AuthStatus::unknown);  // an additional account is always in use
}

TEST_F(ConfigurationStoreTest, FailedWriteKeepsTheChangeInMemory) {
  // Loaded while "blocker" does not exist, so the path counts as a missing file and gives no
  // error. The next put makes it a regular file, and nothing can be created beneath it. In the
  // other order the load itself would meet the blocker.
  Store store = Store::load(dir.path() / "blocker" / "agent-configuration.json");
  ASSERT_FALSE(store.error().has_value());
  put(dir.path() / "blocker", "a file where a folder should be");
  store.remember_account("default", program(CliKind::codex, kCodexPath, "codex-cli 0.164.0"), true);
  // The entry stays usable in this Store although it never reached the disk; the failure shows
  // only through error().
  EXPECT_EQ(store.saved().verified.size(), 1u);
  EXPECT_EQ(store.error(), "Could not save agent configuration");
}

TEST_F(ConfigurationStoreTest, ForgettingAnAccountFallsBackToTheDefault) {
  const std::string id(32, 'b');
  Store store = Store::load(file());
  Selection selection = Selection::cli_default(CliKind::codex);
  selection.account_id = id;
  ASSERT_TRUE(store.save({{selection}, CliKind::codex}).has_value());
  store.remember_account(id, program(CliKind::codex, kCodexPath, "codex-cli 0.164.0"), true);
  // Clears the account from the selection but keeps the agent, which is why at(0) still finds one.
  // The account's verification goes too, and both changes are written at once.
  store.forget_account(id);
  EXPECT_FALSE(store.saved().configuration.agents.at(0).account_id.has_value());
  EXPECT_TRUE(store.saved().verified.empty());
  EXPECT_EQ(Store::load(file()).saved(), store.saved());
}

}  // namespace
}  // namespace agent::configuration
