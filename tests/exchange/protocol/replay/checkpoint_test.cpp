// The replay checkpoint's file form, its two stores, and what the protocol state does when the
// saved checkpoint cannot be read or written: the old data is never lost, and the failure is
// flagged and shown.

#include "exchange/protocol/replay/checkpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "exchange/protocol/replay/store.hpp"
#include "exchange/support/protocol_harness.hpp"
#include "util/sha256.hpp"

namespace exchange::protocol::replay {
namespace {

namespace fs = std::filesystem;
using protocol::testing::frame;
using protocol::testing::Harness;
using protocol::testing::kServerTs;

// The tests compare the snapshot's notice with this text word for word, so a change of wording in
// the protocol state has to be made here too.
constexpr std::string_view kNotice =
    "Applied events could not be checkpointed; replay will retry from the last saved cursor";

// Owns one scratch folder for the length of a test. It is emptied on the way in and removed on the
// way out, even after a test has made it unwritable.
class TempFolder {
 public:
  TempFolder() {
    // The process id keeps test programs that run side by side apart, and the counter separates
    // the folders within one process.
    path_ = fs::temp_directory_path() /
            ("veltrano-checkpoint-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    // Process ids are reused, so a folder left by an interrupted run can have the same name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // Entries of an immutable folder cannot be deleted, so the attribute has to go before
    // remove_all.
    set_immutable(path_, false);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

  // Makes a folder unwritable, for every user: the immutable attribute where the file system
  // and the user's rights allow it, else the permission bits (enough for a user without override
  // rights). False when neither stops a write.
  static bool make_read_only(const fs::path& folder) {
    // The permission bits are the fallback when the attribute cannot be set. They do not hold back
    // root, which is why the result is probed below.
    if (!set_immutable(folder, true)) ::chmod(folder.c_str(), 0555);
    const fs::path probe = folder / "probe";
    // Creating a real file is the test that counts, because neither call above proves that writes
    // are stopped for this user.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

  // Returns whether the attribute was changed. Switching it off also restores the folder's normal
  // permissions, so one call undoes both ways in which make_read_only can lock a folder.
  static bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that changing one bit leaves the folder's other
    // attributes as they are.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // Runs whether or not the ioctl worked, since the folder may have been locked by chmod alone.
    if (!on) ::chmod(path.c_str(), 0755);
    return done;
  }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// catches a missing file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller goes on. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// ---- file form

TEST(CheckpointForm, TheEmptyCheckpointIsWrittenWithEveryKeyInOrder) {
  // The whole text is compared, which fixes the key order as well as the empty value of each
  // field: null, false, {} or [].
  EXPECT_EQ(encode(Checkpoint{}),
            R"({"maker_risk":{"fills":{},"settlements":{},"open":[],"paused":[],)"
            R"("policyHash":null,"policyEnabled":false,"monitoredAssets":[],"overflow":false},)"
            R"("custom":{"fills":{},"positions":{},"settlements":{}},"price_ticks":{},)"
            R"("cursor":null,"seen_cursors":[],"fill_ids":{},"fills":[],"fill_outcomes":{},)"
            R"("fill_times":{},"history_cursors":[],"settled_fill_ids":[],"positions":[],)"
            R"("sheet_history":[]})");
}

TEST(CheckpointForm, ReadsWhatTheTableAllowsAndWritesItBackInOrder) {
  // One input covers loose spacing, a repeated set member, a repeated map key, numeric keys out of
  // order and an unknown field.
  const auto read = decode(R"( { "seen_cursors": ["b", "a", "a"], "fill_ids": {"f": 2, "f": 3},)"
                           R"( "fill_outcomes": {"10": "win", "2": "loss"}, "later": {"x": 1} } )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->seen_cursors, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(read->fill_ids.at("f"), 3u);  // the last value in a map
  const std::string written = encode(*read);
  EXPECT_NE(written.find(R"("seen_cursors":["a","b"])"), std::string::npos);
  // Outcome keys are ordered as numbers. Ordered as text, "10" would come before "2".
  EXPECT_NE(written.find(R"("fill_outcomes":{"2":"loss","10":"win"})"), std::string::npos);
  // An unknown field is accepted on reading but not kept, so it is gone after the next save.
  EXPECT_EQ(written.find("later"), std::string::npos);

  // These two fields are the required ones. Fields that are left out take the values of an empty
  // checkpoint.
  const auto minimal = decode(R"({"seen_cursors":[],"fill_ids":{}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, Checkpoint{});
}

TEST(CheckpointForm, RefusesWhatTheTableDoesNotAllow) {
  // A repeated top-level field such as cursor is refused, whereas a repeated key inside the
  // fill_ids map was accepted above. The other cases are missing fields, trailing text, a key that
  // is no number, a negative id and a wrong element type.
  const char* cases[] = {
      "",
      "{}",
      R"({"seen_cursors":[]})",
      R"({"seen_cursors":[],"fill_ids":{},"cursor":"a","cursor":"b"})",
      R"({"seen_cursors":[],"fill_ids":{}} x)",
      R"({"seen_cursors":[],"fill_ids":{},"fill_outcomes":{"x":"win"}})",
      R"({"seen_cursors":[],"fill_ids":{"f":-1}})",
      R"({"seen_cursors":[1],"fill_ids":{}})",
  };
  for (const char* text : cases) {
    // Each refusal gives the same text, so the input is printed to tell the cases apart.
    EXPECT_EQ(decode(text).error(), "Saved event checkpoint is invalid") << text;
  }
}

// ---- stores

TEST(FileCheckpoints, SavesOneFilePerAccountNamedByItsDigest) {
  TempFolder folder;
  // Neither folder level exists yet, so the first save has to create both.
  FileCheckpoints store(folder.path() / "a" / "b");
  // An account without a file gets an empty checkpoint and no error, which is the normal start for
  // a new account.
  ASSERT_EQ(store.load("acct_1").value(), Checkpoint{});
  EXPECT_FALSE(fs::exists(folder.path() / "a"));  // a load creates nothing

  Checkpoint one;
  one.cursor = "c1";
  Checkpoint two;
  two.cursor = "c2";
  ASSERT_TRUE(store.save("acct_1", one));
  ASSERT_TRUE(store.save("acct_2", two));
  // The name is built from a digest of the account id, so the id's own characters cannot shape the
  // path.
  EXPECT_EQ(store.path("acct_1"),
            folder.path() / "a" / "b" / (util::sha256::hex("acct_1") + ".json"));
  EXPECT_EQ(read(store.path("acct_1")), encode(one));
  EXPECT_EQ(store.load("acct_2").value(), two);
  // The pending file is where a save writes first; after a commit it must be gone.
  EXPECT_FALSE(fs::exists(fs::path(store.path("acct_1")).replace_extension(".pending")));
  struct stat info {};
  ASSERT_EQ(::stat(store.path("acct_1").c_str(), &info), 0);
  // The file is readable and writable for its owner and closed to everyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileCheckpoints, AnInvalidFileIsMovedAsideNotOverwritten) {
  TempFolder folder;
  FileCheckpoints store(folder.path());
  // This is valid JSON, but it lacks the two required fields and so does not decode.
  write(store.path("acct"), "{}");
  const fs::path aside = fs::path(store.path("acct")).replace_extension(".invalid");
  // The aside name is already in use; the newer invalid file replaces what is there.
  write(aside, "older");
  EXPECT_EQ(store.load("acct").error(), "Saved event checkpoint is invalid");
  EXPECT_FALSE(fs::exists(store.path("acct")));
  EXPECT_EQ(read(aside), "{}");
}

TEST(FileCheckpoints, AnInvalidFileThatCannotBeMovedAsideStaysInPlace) {
  TempFolder folder;
  FileCheckpoints store(folder.path());
  write(store.path("acct"), "{}");
  const fs::path aside = fs::path(store.path("acct")).replace_extension(".invalid");
  // A file cannot be renamed onto a folder, so this blocks the move without depending on the
  // user's rights.
  fs::create_directories(aside / "inside");  // the rename target is a folder
  // The error differs from the one for a file that was moved aside, because here the unreadable
  // data still sits under the checkpoint's own name.
  EXPECT_EQ(store.load("acct").error(), "Could not read saved event checkpoint");
  EXPECT_EQ(read(store.path("acct")), "{}");
}

TEST(FileCheckpoints, AFailedCommitKeepsTheOldFileAndThePendingOne) {
  TempFolder folder;
  FileCheckpoints store(folder.path());
  // The checkpoint's own name is taken by a folder that holds the old data.
  fs::create_directories(store.path("acct"));
  write(store.path("acct") / "old", "kept");
  Checkpoint next;
  next.cursor = "c9";
  // The new content was written to the pending file, and the step that failed is putting it in
  // place of the old one.
  EXPECT_EQ(store.save("acct", next).error(), "Could not commit applied event checkpoint");
  EXPECT_EQ(read(store.path("acct") / "old"), "kept");
  const fs::path pending = fs::path(store.path("acct")).replace_extension(".pending");
  EXPECT_EQ(read(pending), encode(next));
  // A load does not fall back to the pending file, although that file holds a complete checkpoint.
  EXPECT_EQ(store.load("acct").error(), "Could not read saved event checkpoint");

  fs::remove_all(store.path("acct"));
  // Once the obstacle is gone, the pending file left by the failed attempt does not hinder the
  // next save, which uses it up.
  ASSERT_TRUE(store.save("acct", next));
  EXPECT_FALSE(fs::exists(pending));
}

TEST(FileCheckpoints, AReadOnlyFolderKeepsTheOldFile) {
  TempFolder folder;
  // The store gets a subfolder of its own, which can be locked while the scratch folder around it
  // stays writable.
  FileCheckpoints store(folder.path() / "store");
  Checkpoint old;
  old.cursor = "c1";
  // This save must come before the lock, as it creates both the folder and the old file.
  ASSERT_TRUE(store.save("acct", old));
  if (!TempFolder::make_read_only(folder.path() / "store")) {
    GTEST_SKIP() << "this user can write into any folder here";
  }
  Checkpoint next;
  next.cursor = "c2";
  // The message speaks of writing and not of committing: in a locked folder the new file cannot
  // even be created.
  EXPECT_EQ(store.save("acct", next).error(), "Could not write event checkpoint");
  EXPECT_EQ(store.load("acct").value(), old);
  // The destructor clears the attribute on the top folder alone, so the subfolder has to be
  // released here before it can be removed.
  TempFolder::set_immutable(folder.path() / "store", false);
}

TEST(StoreLock, AnOperationThatThrowsLeavesTheStoreUnavailable) {
  TempFolder folder;
  const auto lock = std::make_shared<StoreLock>();
  // The store shares this lock, so a failure inside the test's own operation reaches the store
  // too.
  FileCheckpoints store(folder.path(), lock);
  ASSERT_TRUE(store.save("acct", Checkpoint{}));
  // The exception passes through run to the caller, and the lock remembers that an operation broke
  // off midway.
  EXPECT_THROW(lock->run([]() -> util::Status { throw std::runtime_error("midway"); }),
               std::runtime_error);
  // Loads are refused like saves, since an interrupted operation may have left the data half
  // changed.
  EXPECT_EQ(store.load("acct").error(), "Event checkpoint unavailable");
  EXPECT_EQ(store.save("acct", Checkpoint{}).error(), "Event checkpoint unavailable");
  EXPECT_TRUE(fs::exists(store.path("acct")));
}

TEST(MemoryCheckpoints, LoadsAreIndependentCopies) {
  MemoryCheckpoints store;
  Checkpoint saved;
  saved.seen_cursors = {"c1"};
  ASSERT_TRUE(store.save("acct", saved));
  auto loaded = store.load("acct").value();
  // Changing the loaded value must not reach the stored one; the next load still equals what was
  // saved.
  loaded.seen_cursors.insert("changed");
  EXPECT_EQ(store.load("acct").value(), saved);
  EXPECT_EQ(store.load("other").value(), Checkpoint{});
}

// ---- the protocol state over a store that fails

std::string live_fill(std::string_view cursor) {
  // The cursor is the one part that varies; the fill id is fill_a each time.
  return frame("fill", std::nullopt,
               R"({"fill_id":"fill_a","rfq_id":"r","client_rfq_id":null,"contract_id":"k",)"
               R"("contract":{"payoff":"binary","combine":"all","legs":[{"source":"binance-spot",)"
               R"("asset":"BTCUSDT","op":">=","strike":"100000","T":1767225600000}]},)"
               R"("role":"maker","size":1,"price":500,"fee":0,"filled_at":1767225500000,)"
               R"("agent_id":null})",
               std::string(cursor));
}

// The saved checkpoint can never be lost, whatever stands in the way; the failure is flagged and
// shown, and saving works again once the obstacle is gone.
TEST(ProtocolCheckpoint, AnUnreadableCheckpointIsNeverOverwritten) {
  // Each case blocks the checkpoint's file in its own way before the connection loads it. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*prepare)(const FileCheckpoints& store);
  };
  const Case cases[] = {
      {"the file is a folder",
       [](const FileCheckpoints& s) {
         fs::create_directories(s.path("acct_42"));
         write(s.path("acct_42") / "old", "kept");
       }},
      {"invalid content whose aside name is a folder",
       [](const FileCheckpoints& s) {
         // The text lacks fill_ids and is invalid, so the load tries to move it aside and fails on
         // the folder made next.
         write(s.path("acct_42"), R"({"seen_cursors":["old"]})");
         fs::create_directories(fs::path(s.path("acct_42")).replace_extension(".invalid") / "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto store = std::make_shared<FileCheckpoints>(folder.path());
    c.prepare(*store);
    // The old data: the file, or what the folder in its place holds.
    const auto saved = [&] {
      // In the first case the path is a folder and the old data is the file inside it; in the
      // second it is the file itself.
      const fs::path file = store->path("acct_42");
      return fs::is_directory(file) ? read(file / "old") : read(file);
    };
    // Taken before connecting, so that it covers the load as well as the later save.
    const auto before = saved();
    Harness h;
    h.protocol.checkpoints = store;
    // An unreadable checkpoint does not stop the connection; the stream starts afresh and the
    // failure shows in the notices.
    ASSERT_TRUE(h.connect());
    // Applying a fill calls for a save, which must leave the unreadable data alone.
    ASSERT_TRUE(h.ws(live_fill("c1")));
    EXPECT_TRUE(h.snapshot.maker_ledger->checkpoint_failed);
    EXPECT_EQ(h.snapshot.notice, kNotice);
    EXPECT_EQ(h.snapshot.history_notice, "Saved history unavailable; loading a fresh stream");
    EXPECT_EQ(saved(), before);
  }
}

TEST(ProtocolCheckpoint, AnInvalidFileIsKeptAsideAndANewOneSaved) {
  TempFolder folder;
  const auto store = std::make_shared<FileCheckpoints>(folder.path());
  write(store->path("acct_42"), "not json");
  Harness h;
  h.protocol.checkpoints = store;
  ASSERT_TRUE(h.connect());
  // With the old content safe under another name, the checkpoint's own name is free, and that is
  // why no failure is flagged below.
  EXPECT_EQ(read(fs::path(store->path("acct_42")).replace_extension(".invalid")), "not json");
  EXPECT_EQ(h.snapshot.history_notice, "Saved history unavailable; loading a fresh stream");
  EXPECT_FALSE(h.snapshot.maker_ledger->checkpoint_failed);
  EXPECT_TRUE(store->load("acct_42").has_value());
}

TEST(ProtocolCheckpoint, AFailedSaveIsFlaggedAndALaterOneClearsOnlyTheFlag) {
  TempFolder folder;
  const auto store = std::make_shared<FileCheckpoints>(folder.path());
  Harness h;
  h.protocol.checkpoints = store;
  ASSERT_TRUE(h.connect());
  const std::string saved = read(store->path("acct_42"));
  // Commit blocked: the pending name stays free, the checkpoint's name is taken by a folder.
  fs::remove(store->path("acct_42"));
  // The folder takes the name the finished file would be moved to, so writing works and the commit
  // fails.
  fs::create_directories(store->path("acct_42") / "x");
  ASSERT_TRUE(h.ws(live_fill("c1")));
  EXPECT_TRUE(h.snapshot.maker_ledger->checkpoint_failed);
  EXPECT_EQ(h.snapshot.notice, kNotice);
  // The state in memory advances to c1 although the save failed. That is what lets a later save
  // catch up without the event being sent again.
  EXPECT_EQ(h.protocol.checkpoint.cursor, "c1");

  fs::remove_all(store->path("acct_42"));
  // A direct call, with no new event, shows that the retry writes the state already held in
  // memory.
  h.protocol.persist(h.snapshot);
  EXPECT_FALSE(h.snapshot.maker_ledger->checkpoint_failed);
  // The notice is left standing after the recovery; the flag alone tells whether the latest save
  // worked.
  EXPECT_EQ(h.snapshot.notice, kNotice);
  EXPECT_EQ(store->load("acct_42").value().cursor, "c1");
  (void)saved;
}

TEST(ProtocolCheckpoint, APoisonedStoreKeepsTheFileAndFlagsEverySave) {
  TempFolder folder;
  const auto lock = std::make_shared<StoreLock>();
  const auto store = std::make_shared<FileCheckpoints>(folder.path(), lock);
  Checkpoint old;
  old.cursor = "old";
  // The old checkpoint has to be written before the lock is broken, since no save gets through
  // afterwards.
  ASSERT_TRUE(store->save("acct_42", old));
  EXPECT_THROW(lock->run([]() -> util::Status { throw std::runtime_error("midway"); }),
               std::runtime_error);
  Harness h;
  h.protocol.checkpoints = store;
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.ws(live_fill("c1")));
  EXPECT_TRUE(h.snapshot.maker_ledger->checkpoint_failed);
  EXPECT_EQ(h.snapshot.notice, kNotice);
  // The file is read directly because the store now refuses to load it.
  EXPECT_EQ(read(store->path("acct_42")), encode(old));
}

TEST(ProtocolCheckpoint, PersistBeforeTheCatalogSavesNothing) {
  Harness h;
  const auto store = std::make_shared<MemoryCheckpoints>();
  // The harness is not connected, so there is no account to save under.
  h.protocol.checkpoints = store;
  h.snapshot.price_ticks["BTCUSDT"] = "0.5";
  h.protocol.persist(h.snapshot);
  // The snapshot's ticks are copied into the checkpoint in memory even though nothing reaches the
  // store.
  EXPECT_EQ(h.protocol.checkpoint.price_ticks.at("BTCUSDT"), "0.5");
  // Having no account yet does not count as a failed save, so neither the flag nor the notice is
  // set.
  EXPECT_FALSE(h.snapshot.maker_ledger->checkpoint_failed);
  EXPECT_EQ(h.snapshot.notice, std::nullopt);
  EXPECT_EQ(store->load("acct_42").value(), Checkpoint{});
  EXPECT_EQ(h.protocol.applied_cursor("c1", h.snapshot).error(),
            "Private event arrived before catalog");
  // The refused cursor is not recorded as seen, so the event can still be applied when it comes
  // again after the catalog.
  EXPECT_TRUE(h.protocol.checkpoint.seen_cursors.empty());
}

}  // namespace
}  // namespace exchange::protocol::replay
