/*
 * Exercises a Registry against real files in a temporary folder, with one JSON file per account
 * named by the hash of the account id. The first load of an account builds its record from the
 * older stores and writes it; later loads, saves and catalog observations work from that file, and
 * a stored change raises the revision by one. The fixture gives each test its own folder and
 * registry, while the helpers read, replace or damage files without going through the registry.
 * Other Registry objects with failing writers cover the cases where a write goes wrong.
 */
#include "asset_settings/registry.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/workflow/hard_limits.hpp"
#include "lane_b/make/store.hpp"
#include "util/sha256.hpp"
#include "util/support/temp_dir.hpp"

namespace asset_settings {
namespace {

namespace fs = std::filesystem;

// A missing file comes back as an empty string, so a comparison with expected text fails instead
// of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  // Zeroed so that a path lstat cannot find gives mode 0, which matches neither 0700 nor 0600.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  return info.st_mode & 07777;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The "real" folder has to match the second argument given to the registry below, or the tests
  // would look in the wrong place.
  fs::path file(std::string_view account) const {
    return dir.path() / "asset-settings" / "real" / (util::sha256::hex(account) + ".json");
  }
  fs::path make_store(std::string_view account) const {
    return dir.path() / "lane-b-make" / "real" / (util::sha256::hex(account) + ".json");
  }
  // Returns void because ASSERT_TRUE can only be used in such a function. A failure there leaves
  // this helper, not the calling test.
  void write_make_limits(std::string_view account, std::vector<std::string> allowed,
                         std::string max_size) {
    lane_b::make::store::Saved store;
    store.settings.limits.allowed_assets = std::move(allowed);
    store.settings.limits.max_size = std::move(max_size);
    ASSERT_TRUE(lane_b::make::store::save(make_store(account), store).has_value());
  }

  // Declared before the registry because members are built in order and the registry takes its
  // path from here. Destruction runs the other way, so the folder outlives the registry.
  util_test::TempDir dir;
  Registry registry{dir.path(), "real"};
};

TEST_F(RegistryTest, FirstLoadMigratesDefaultsAndWritesPrivately) {
  const auto saved = registry.load("acct-1");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // With neither older store present, the sheet side counts as allListed with the highest cap, and
  // the custom side gets a cap of 1.
  EXPECT_EQ(saved->quote_sheets_mode, assets::AllowedAssetMode::allListed);
  EXPECT_EQ(saved->new_asset_max_size, "9007199254740991");
  EXPECT_EQ(saved->new_custom_asset_max_size, "1");
  EXPECT_EQ(saved->revision, 0u);
  EXPECT_FALSE(saved->migration_acknowledged);
  EXPECT_TRUE(saved->assets.empty());
  EXPECT_EQ(read(file("acct-1")), to_text(*saved));
  EXPECT_EQ(mode_of(file("acct-1").parent_path()), 0700u);
  EXPECT_EQ(mode_of(file("acct-1")), 0600u);
  EXPECT_FALSE(fs::exists(make_store("acct-1")));  // the Make store is only read
}

TEST_F(RegistryTest, MigrationBuildsOneCapPerAsset) {
  write_make_limits("acct", {"BTCUSDT", "SOLUSDT"}, "2.5");
  // The workflow half: no build writes a workflow file yet, so the sheet side is "allListed".
  const auto saved = registry.load("acct").value();
  // Both assets have a sheet cap of 9007199254740991 and a custom cap of 2.5, so the lower one is
  // cut to 2 and both are listed for review. quoteSheets is true for both because the mode is
  // allListed.
  EXPECT_EQ(read(file("acct")),
            R"({"schemaVersion":1,"revision":0,"quoteSheetsMode":"allListed",)"
            R"("newAssetMaxSize":"9007199254740991","newCustomAssetMaxSize":"2.5",)"
            R"("migrationAcknowledged":false,"assets":{"BTCUSDT":{"quoteSheets":true,)"
            R"("customQuotes":true,"maxSize":"2","preMigrationSheetCap":"9007199254740991",)"
            R"("preMigrationCustomCap":"2.5"},"SOLUSDT":{"quoteSheets":true,"customQuotes":true,)"
            R"("maxSize":"2","preMigrationSheetCap":"9007199254740991","preMigrationCustomCap":)"
            R"("2.5"}},"needsCapReview":["BTCUSDT","SOLUSDT"],"observedAssets":[],)"
            R"("delistedAssets":[]})");
  // Before the migration is acknowledged, custom_cap gives the old 2.5, not the 2 stored as
  // maxSize.
  EXPECT_EQ(saved.custom_cap("BTCUSDT"), "2.5");
}

TEST_F(RegistryTest, MigrationFailuresWriteNothing) {
  // The store itself saves and loads this name; it is the migration that refuses the underscore,
  // hence kUnreadable rather than the store's own message seen below.
  write_make_limits("under", {"BTC_USDT"}, "1");
  EXPECT_EQ(registry.load("under").error(), kUnreadable);
  EXPECT_FALSE(fs::exists(file("under")));

  put(make_store("corrupt"), "{not json");
  EXPECT_EQ(registry.load("corrupt").error(),
            "Saved Custom quotes settings could not be read; asset settings remain blocked");
  EXPECT_FALSE(fs::exists(file("corrupt")));

  // A workflow file that exists cannot be upgraded by this build; the Make store is not read.
  put(dir.path() / "agent-workflows" / "real" / (util::sha256::hex("wf") + ".json"), "{}");
  // Broken on purpose: if this store were read first, the error would be the Custom quotes message
  // above.
  put(make_store("wf"), "{not json");
  EXPECT_EQ(registry.load("wf").error(),
            "Saved agent settings couldn't be read. Reset to start fresh.");
}

TEST_F(RegistryTest, DeletedFileMigratesAgain) {
  ASSERT_TRUE(registry.load("acct").has_value());
  // The registry has already loaded this account, so the new cap of 3 shows that it goes back to
  // the older stores and does not answer from memory.
  fs::remove(file("acct"));
  write_make_limits("acct", {"ETHUSDT"}, "3");
  const auto again = registry.load("acct").value();
  EXPECT_EQ(again.new_custom_asset_max_size, "3");
  EXPECT_TRUE(again.assets.contains("ETHUSDT"));
}

// How many times the file was opened while `body` ran.
template <typename F>
int opens_of(const fs::path& path, F&& body) {
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting for more events. The watch is on the folder, which must therefore exist before this
  // call.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  // Closes are watched too: the queue merges an event with an identical one just before it.
  EXPECT_GE(::inotify_add_watch(watch, path.parent_path().c_str(), IN_OPEN | IN_CLOSE), 0);
  body();
  int opens = 0;
  // Events are read in place through a cast pointer, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The folder watch also reports the folder itself, with len 0, and other files in it. The
      // name is padded with null bytes up to len, so it is compared as a C string.
      if ((event->mask & IN_OPEN) != 0 && event->len > 0 && path.filename() == event->name) ++opens;
      // Records vary in size: the fixed header is followed by len bytes of name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return opens;
}

TEST_F(RegistryTest, AnUnchangedFileIsReadOnce) {
  const auto first = registry.load("acct").value();  // written by the migration
  // The five loads and the observation share one open. The first load reads what the migration
  // wrote, and the rest reuse it after seeing that the file has not changed. The empty listing has
  // nothing to delist here, so it does not write either.
  const int opens = opens_of(file("acct"), [&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(registry.load("acct").value(), first);
    EXPECT_EQ(registry.observe_catalog("acct", {}).value(), first);
  });
  EXPECT_EQ(opens, 1);
}

TEST_F(RegistryTest, EveryChangeOfTheFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> change;
    std::function<void(const util::Result<Saved>&)> check;
  };
  const auto grown = [](const std::string& valid) {
    std::string text = valid;
    // 27 is the length of the text being replaced, quotes included. The result is one byte longer
    // and still valid JSON.
    text.replace(text.find(R"("newCustomAssetMaxSize":"1")"), 27, R"("newCustomAssetMaxSize":"12")");
    return text;
  };
  const std::vector<Case> cases{
      {"rewritten in place",
       [&](const fs::path& path, const std::string& valid) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << grown(valid);
       },
       [](const util::Result<Saved>& saved) { EXPECT_EQ(saved.value().new_custom_asset_max_size, "12"); }},
      {"replaced by another file",
       [&](const fs::path& path, const std::string& valid) {
         // Writes beside the target and renames over it, so the path then leads to a different
         // file, unlike the case above, which keeps the same one.
         put(path.string() + ".new", grown(valid));
         fs::rename(path.string() + ".new", path);
       },
       [](const util::Result<Saved>& saved) { EXPECT_EQ(saved.value().new_custom_asset_max_size, "12"); }},
      {"made unreadable",
       [](const fs::path& path, const std::string&) { put(path, "{not json"); },
       [](const util::Result<Saved>& saved) { EXPECT_EQ(saved.error(), kUnreadable); }},
      {"saved by the registry",
       [&](const fs::path&, const std::string&) {
         // Acknowledging raises the revision from 0 to 1, and the next load must show that rather
         // than the record remembered from before.
         ASSERT_TRUE(registry.acknowledge_migration("acct").has_value());
       },
       [](const util::Result<Saved>& saved) {
         EXPECT_TRUE(saved.value().migration_acknowledged);
         EXPECT_EQ(saved.value().revision, 1u);
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Forces a new migration, so each case starts from revision 0 and a custom cap of 1. On the
    // first pass there is nothing to remove, which is not an error.
    fs::remove(file("acct"));
    const std::string valid = to_text(registry.load("acct").value());
    // The load above wrote the file; this one reads it, so the registry holds a remembered copy
    // when the change comes.
    ASSERT_EQ(registry.load("acct").value().new_custom_asset_max_size, "1");
    each.change(file("acct"), valid);
    each.check(registry.load("acct"));
  }
}

TEST_F(RegistryTest, BadAccountIdsTouchNothing) {
  // Ids must have 1 to 128 characters. The check for the missing folder has to come before the
  // 128-character load, since that one creates it.
  for (const std::string& id : {std::string(), std::string(129, 'a')}) {
    EXPECT_EQ(registry.load(id).error(), kUnreadable);
    EXPECT_EQ(registry.observe_catalog(id, {"BTCUSDT"}).error(), kUnreadable);
    EXPECT_EQ(registry.acknowledge_migration(id).error(), kUnreadable);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "asset-settings"));
  EXPECT_TRUE(registry.load(std::string(128, 'a')).has_value());
}

TEST_F(RegistryTest, FileSizeLimit) {
  Saved saved = registry.load("acct").value();
  std::string text = to_text(saved);
  // JSON allows white space after the document: pad to exactly the limit, then one more.
  text.append(kMaxFileBytes - text.size(), ' ');
  put(file("acct"), text);
  EXPECT_TRUE(registry.load("acct").has_value());
  put(file("acct"), text + " ");
  EXPECT_EQ(registry.load("acct").error(), kUnreadable);
  // The refused file keeps its extra byte: a load error does not lead to a new migration over the
  // top.
  EXPECT_EQ(read(file("acct")), text + " ");
}

TEST_F(RegistryTest, UnreadableFileStaysAsItIs) {
  const std::string valid = to_text(registry.load("acct").value());
  // Drops the closing brace, adds one more key and closes the object again, leaving valid JSON
  // that differs only in the unknown key.
  const std::string unknown_key = valid.substr(0, valid.size() - 1) + R"(,"extra":true})";
  std::string version_two = valid;
  version_two.replace(version_two.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  for (const auto& text : {unknown_key, version_two}) {
    put(file("acct"), text);
    EXPECT_EQ(registry.load("acct").error(), kUnreadable);
    // Observing must fail as well, because it would otherwise replace a file it could not read.
    EXPECT_EQ(registry.observe_catalog("acct", {"BTCUSDT"}).error(), kUnreadable);
    EXPECT_EQ(read(file("acct")), text);
  }
}

TEST_F(RegistryTest, SaveComparesRevisions) {
  Saved saved = registry.load("acct").value();
  // Every save returns the record with its revision raised by one, even when nothing else differs,
  // so five rounds go from 0 to 5.
  for (int i = 0; i < 5; ++i) saved = registry.save("acct", saved.revision, saved).value();
  ASSERT_EQ(saved.revision, 5u);
  const char* changed = "Asset settings changed. Review the latest values before saving.";
  // Both the expected revision and the one inside the draft must equal the stored 5. Here the
  // argument is behind; in the next check the draft is.
  EXPECT_EQ(registry.save("acct", 4, saved).error(), changed);
  Saved stale = saved;
  stale.revision = 4;
  EXPECT_EQ(registry.save("acct", 5, stale).error(), changed);
  EXPECT_EQ(registry.load("acct")->revision, 5u);
}

TEST_F(RegistryTest, SaveKeepsTheHistoryReadOnly) {
  write_make_limits("acct", {"BTCUSDT"}, "2");
  const Saved base = registry.observe_catalog("acct", {"BTCUSDT", "ETHUSDT"}).value();
  struct Case {
    const char* name;
    void (*edit)(Saved&);
  };
  // Each edit touches one thing a caller may not change. "2.0" and "9007199254740991.0" equal the
  // stored caps as numbers but are still refused, so these caps are compared as text.
  const Case refused[] = {
      {"observed", [](Saved& s) { s.observed_assets.insert("SOLUSDT"); }},
      {"delisted added", [](Saved& s) { s.delisted_assets.insert("ETHUSDT"); }},
      {"custom cap", [](Saved& s) { s.new_custom_asset_max_size = "2.0"; }},
      {"entry removed", [](Saved& s) { s.assets.erase("BTCUSDT"); }},
      {"new asset cap", [](Saved& s) { s.new_asset_max_size = "9007199254740991.0"; }},
      {"pre-migration cap", [](Saved& s) { s.assets["BTCUSDT"].pre_migration_sheet_cap = "5"; }},
      {"new entry history",
       [](Saved& s) {
         // Differs from the accepted entry further down only in the fourth value: "1" here,
         // "9007199254740991" there. A new entry has to carry the record's current new-asset caps
         // as its history.
         s.assets["ETHUSDT"] = Asset{true, false, "1", "1", "2"};
       }},
  };
  for (const auto& c : refused) {
    Saved draft = base;
    c.edit(draft);
    const auto saved = registry.save("acct", base.revision, draft);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error(), "Pre-migration cap history is read-only") << c.name;
  }
  Saved draft = base;
  draft.assets["ETHUSDT"] = Asset{true, false, "1", "9007199254740991", "2"};
  // The live cap stays editable and may go above the old custom cap of 2.
  draft.assets["BTCUSDT"].max_size = "7";
  const auto saved = registry.save("acct", base.revision, draft);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->revision, base.revision + 1);
}

TEST_F(RegistryTest, RemovedDelistingReturnsWithTheNextListing) {
  ASSERT_TRUE(registry.observe_catalog("acct", {"BTCUSDT", "ETHUSDT"}).has_value());
  Saved saved = registry.observe_catalog("acct", {"BTCUSDT"}).value();
  EXPECT_EQ(saved.delisted_assets, std::set<std::string>{"ETHUSDT"});
  // Callers may take names out of the delisted set, though adding one is refused as a history
  // change.
  saved.delisted_assets.clear();
  saved = registry.save("acct", saved.revision, saved).value();
  EXPECT_TRUE(saved.delisted_assets.empty());
  // ETHUSDT is still among the observed assets, so a listing without it marks it as delisted
  // again.
  saved = registry.observe_catalog("acct", {"BTCUSDT"}).value();
  EXPECT_EQ(saved.delisted_assets, std::set<std::string>{"ETHUSDT"});
}

TEST_F(RegistryTest, RepeatedListingWritesNothing) {
  const Saved first = registry.observe_catalog("acct", {"BTCUSDT", "ETHUSDT"}).value();
  EXPECT_EQ(first.revision, 1u);
  // The time is compared along with the text because rewriting the same bytes would leave the text
  // equal.
  const auto before = fs::last_write_time(file("acct"));
  const auto text = read(file("acct"));
  const Saved again = registry.observe_catalog("acct", {"ETHUSDT", "BTCUSDT"}).value();
  EXPECT_EQ(again.revision, 1u);
  EXPECT_EQ(fs::last_write_time(file("acct")), before);
  EXPECT_EQ(read(file("acct")), text);

  // An empty listing is taken at its word: every asset observed so far becomes delisted.
  const Saved empty = registry.observe_catalog("acct", {}).value();
  EXPECT_EQ(empty.delisted_assets, (std::set<std::string>{"BTCUSDT", "ETHUSDT"}));
  const auto text_now = read(file("acct"));
  EXPECT_EQ(registry.observe_catalog("acct", {"BTC-USD"}).error(), kUnreadable);
  EXPECT_EQ(read(file("acct")), text_now);
}

TEST_F(RegistryTest, AcknowledgeOnce) {
  const Saved loaded = registry.load("acct").value();
  const Saved acknowledged = registry.acknowledge_migration("acct").value();
  EXPECT_TRUE(acknowledged.migration_acknowledged);
  EXPECT_EQ(acknowledged.revision, loaded.revision + 1);
  // A second acknowledgement succeeds but leaves the revision alone, so repeating the call is
  // harmless to a caller holding the current revision.
  EXPECT_EQ(registry.acknowledge_migration("acct")->revision, acknowledged.revision);
}

// A writer that really writes, then reports the chosen step as failed.
FileWriter failing_at(util::fs::WriteStep step) {
  return [step](const fs::path& target, std::string_view content)
             -> std::expected<void, util::fs::WriteFailure> {
    // Only for sync_directory is the content written, since by that step the file is already in
    // place. For another step the target stays untouched. If the real write fails, its own failure
    // is returned.
    if (step == util::fs::WriteStep::sync_directory) {
      if (auto written = util::fs::atomic_write(target, content, "test"); !written) return written;
    }
    return std::unexpected(util::fs::WriteFailure{step, "failed"});
  };
}

TEST_F(RegistryTest, WriteIsDoneOnceTheFileIsInPlace) {
  ASSERT_TRUE(Registry(dir.path(), "real").observe_catalog("acct", {"BTCUSDT"}).has_value());
  const std::string before = read(file("acct"));

  Registry renames_fail(dir.path(), "real", failing_at(util::fs::WriteStep::rename));
  // ETHUSDT is new, so a write is needed. Repeating the stored listing would never reach the
  // writer.
  EXPECT_EQ(renames_fail.observe_catalog("acct", {"BTCUSDT", "ETHUSDT"}).error(), kUnreadable);
  EXPECT_EQ(read(file("acct")), before);

  Registry flush_fails(dir.path(), "real", failing_at(util::fs::WriteStep::sync_directory));
  // The new content is already under its final name, so the failed folder flush still counts as a
  // successful save. Reporting an error would leave the caller with an old revision while the file
  // holds the new one.
  const auto saved = flush_fails.observe_catalog("acct", {"BTCUSDT", "ETHUSDT"});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read(file("acct")), to_text(*saved));
}

TEST_F(RegistryTest, FailedRenameLeavesNoTemporaryFile) {
  ASSERT_TRUE(registry.load("acct").has_value());
  // A folder in place of the target makes the real rename fail.
  const fs::path target = file("acct");
  fs::remove(target);
  fs::create_directory(target);
  // Taken from a second account because the path of the first is now a folder and cannot supply a
  // valid record.
  Saved saved = registry.load("other").value();
  EXPECT_EQ(write(target, saved).error(), kUnreadable);
  for (const auto& item : fs::directory_iterator(target.parent_path())) {
    // rfind with position 0 tests for a prefix: it gives 0 only when the name begins with ".tmp".
    EXPECT_NE(item.path().filename().string().rfind(".tmp", 0), 0u) << item.path();
  }
}

TEST_F(RegistryTest, AnExceptionBreaksTheLock) {
  Registry throwing(dir.path(), "real",
                    [](const fs::path&, std::string_view) -> std::expected<void, util::fs::WriteFailure> {
                      throw std::runtime_error("disk gone");
                    });
  // The exception does not escape load; the caller gets the ordinary error value.
  EXPECT_EQ(throwing.load("acct").error(), kUnreadable);
  ASSERT_TRUE(registry.load("acct").has_value());  // another registry writes the file
  // The file is valid now, as the other registry has just shown, so this refusal comes from state
  // kept in the throwing object. An exception may have left that state half changed, so it is not
  // used again.
  EXPECT_EQ(throwing.load("acct").error(), kUnreadable);
  EXPECT_EQ(throwing.observe_catalog("acct", {}).error(), kUnreadable);
}

}  // namespace
}  // namespace asset_settings
