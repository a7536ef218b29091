// The write receipt files: where they live, what a load accepts (the file table), fresh records,
// byte-exact size limits, the file mode, and that a save killed at any point or unable to write
// leaves the old or the new file whole.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_maker_risk/fixtures.hpp"
#include "exchange_maker_risk/store/store.hpp"
#include "lane_b/support/files.hpp"
#include "lane_b/support/kill_points.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"
#include "util/support/temp_dir.hpp"

namespace exchange_maker_risk::store {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;
using nlohmann::json;
using session::WriteState;

// Nothing in these tests connects to this address; its bytes just select the folder.
constexpr std::string_view kBase = "http://127.0.0.1:9/v1";
const std::string kInvalid = "Exchange risk receipt storage invalid";

// Builds a receipt whose update expects version 6 and which has no observed version yet. The id is
// left to the caller, who must keep ids rising and within the record's counter.
Operation receipt(std::uint64_t id, WriteState state = WriteState::saved) {
  return Operation{Update{id, 6, *util::json::decode<Policy>(fx::policy())}, "key-1", state,
                   std::nullopt};
}

// A record that meets the rules tested below: ids 10 and 12 rise, a gap between them is allowed,
// and the highest equals the counter.
Saved sample(std::string account = "acct-1") {
  Saved saved;
  saved.account = std::move(account);
  saved.counter = 12;
  saved.last = *Settings::decode(fx::settings(7));
  saved.operations = {receipt(10), receipt(12, WriteState::unknown)};
  return saved;
}

class ReceiptStore : public ::testing::Test {
 protected:
  // Makes a new Store on each call, so a load after a save has to come from disk and not from
  // anything kept in an object.
  Store store() const { return Store(dir_.path() / "exchange-maker-risk" / "real", kBase); }
  fs::path file(std::string_view account = "acct-1") const { return store().file_of(account); }
  util_test::TempDir dir_;
};

TEST_F(ReceiptStore, FoldersDependOnEveryByteOfTheBaseAndFilesOnTheAccount) {
  // The two addresses differ only in the case of one letter and still get separate folders, so the
  // base is not normalized before it is hashed.
  EXPECT_NE(Store(dir_.path(), "http://127.0.0.1:9/v1").folder(),
            Store(dir_.path(), "http://127.0.0.1:9/V1").folder());
  EXPECT_EQ(store().folder().filename(), util::sha256::hex(kBase));
  EXPECT_EQ(file("acct-1").filename(), util::sha256::hex(std::string_view("acct-1")) + ".json");
}

TEST_F(ReceiptStore, AMissingFileGivesAFreshRecordAndWritesNothing) {
  const auto first = store().load("acct-1");
  const auto second = store().load("acct-1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->account, "acct-1");
  EXPECT_FALSE(first->last);
  EXPECT_TRUE(first->operations.empty());
  // The upper bound is 2^52 - 2, while the file table accepts counters up to 2^53 - 2. A fresh
  // record therefore has at least 2^52 ids left before its counter runs out.
  for (const Saved& s : {*first, *second}) {
    EXPECT_GE(s.counter, 1u);
    EXPECT_LE(s.counter, 4'503'599'627'370'494u);
  }
  // Nothing was stored between the two loads, so each picked its own starting counter. A caller
  // that needs a stable one has to save the record first.
  EXPECT_NE(first->counter, second->counter);
  EXPECT_FALSE(fs::exists(store().folder()));
}

TEST_F(ReceiptStore, ASavedFileReadsBackAndIsPrivate) {
  ASSERT_TRUE(store().save(sample()));
  const auto loaded = store().load("acct-1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(util::json::to_text(*loaded), util::json::to_text(sample()));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Read and write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = lane_b_test::read(file());
  // rfind with position 0 matches at the start only, so this is a prefix check. It pins the key
  // order and the compact form.
  EXPECT_EQ(text.rfind(R"({"schema_version":1,"account":"acct-1","counter":12,"last":{)", 0), 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A temporary file left over from the save would show up here with another extension.
  for (const auto& entry : fs::directory_iterator(store().folder())) {
    EXPECT_EQ(entry.path().extension(), ".json");
  }
}

TEST_F(ReceiptStore, TheFileTable) {
  const json good = json::parse(util::json::to_text(sample()));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool valid;
  };
  // Keys that may be empty can be missing or null, while a missing list of operations is refused.
  // Ids must strictly rise and stay within the counter: the sample's last id is 12 with a counter
  // of 12, so 13 fails, and so does a second 12. A key id may have 1 to 128 bytes.
  const Case cases[] = {
      {"as saved", [](json&) {}, true},
      {"no last", [](json& f) { f.erase("last"); }, true},
      {"last null", [](json& f) { f["last"] = nullptr; }, true},
      {"no observed_version", [](json& f) { f["operations"][0].erase("observed_version"); }, true},
      {"observed state", [](json& f) { f["operations"][0]["state"] = "observedUnknown"; }, true},
      {"counter 2^53 - 2", [](json& f) { f["counter"] = 9007199254740990ull; }, true},
      {"counter 2^53 - 1", [](json& f) { f["counter"] = 9007199254740991ull; }, false},
      {"another account", [](json& f) { f["account"] = "acct-2"; }, false},
      {"schema version 2", [](json& f) { f["schema_version"] = 2; }, false},
      {"schema version 256", [](json& f) { f["schema_version"] = 256; }, false},
      {"extra key", [](json& f) { f["extra"] = 1; }, false},
      {"no operations", [](json& f) { f.erase("operations"); }, false},
      {"state of another kind", [](json& f) { f["operations"][0]["state"] = "lost"; }, false},
      {"update id 0", [](json& f) { f["operations"][0]["update"]["update_id"] = 0; }, false},
      {"update id past the counter", [](json& f) { f["operations"][1]["update"]["update_id"] = 13; }, false},
      {"same update ids", [](json& f) { f["operations"][0]["update"]["update_id"] = 12; }, false},
      {"falling update ids", [](json& f) { std::swap(f["operations"][0], f["operations"][1]); }, false},
      {"empty key id", [](json& f) { f["operations"][0]["key_id"] = ""; }, false},
      {"key id of 128 bytes", [](json& f) { f["operations"][0]["key_id"] = std::string(128, 'k'); }, true},
      {"key id of 129 bytes", [](json& f) { f["operations"][0]["key_id"] = std::string(129, 'k'); }, false},
      {"last of other versions", [](json& f) { f["last"]["utilization"]["policy_version"] = 6; }, false},
      {"an update the schema refuses", [](json& f) { f["operations"][0]["update"]["policy"]["rolling_window_s"] = 900; }, false},
      {"33 receipts", [](json& f) {
         // The counter is raised to 100 so that ids 1 to 33 remain within it. Otherwise the row
         // would already fail on an id past 12 and say nothing about the number of receipts.
         f["counter"] = 100;
         f["operations"] = json::array();
         for (int i = 1; i <= 33; ++i) {
           json op = json::parse(util::json::to_text(receipt(static_cast<std::uint64_t>(i))));
           f["operations"].push_back(op);
         }
       }, false},
  };
  for (const Case& c : cases) {
    json text = good;
    c.change(text);
    // Written directly and not through the store, because save would refuse the invalid rows.
    lane_b_test::write(file(), text.dump());
    const auto loaded = store().load("acct-1");
    EXPECT_EQ(loaded.has_value(), c.valid) << c.name;
    if (!loaded) {
      EXPECT_EQ(loaded.error(), kInvalid) << c.name;
      // A refused file is neither repaired nor replaced by a fresh record, so the receipts in it
      // are not lost.
      EXPECT_EQ(lane_b_test::read(file()), text.dump()) << c.name << ": the file is left untouched";
    }
  }
  lane_b_test::write(file(), R"({"schema_version":1,"schema_version":1})");
  EXPECT_EQ(store().load("acct-1").error(), kInvalid);
  lane_b_test::write(file(), "not json");
  EXPECT_EQ(store().load("acct-1").error(), kInvalid);
}

TEST_F(ReceiptStore, ByteExactFileSizes) {
  const std::string text = util::json::to_text(sample());
  // JSON allows spaces after the value, so the padding changes the size and nothing else. A file
  // of exactly kMaxFileBytes loads, and one more byte is refused.
  lane_b_test::write(file(), text + std::string(kMaxFileBytes - text.size(), ' '));
  EXPECT_TRUE(store().load("acct-1"));
  lane_b_test::write(file(), text + std::string(kMaxFileBytes + 1 - text.size(), ' '));
  EXPECT_EQ(store().load("acct-1").error(), kInvalid);
}

TEST_F(ReceiptStore, AnUnreadableFileIsUnavailable) {
  fs::create_directories(file());  // a folder where the file should be
  // A file that cannot be read gets a different error from one with bad content, and it is not
  // treated as missing, which would give a fresh record.
  EXPECT_EQ(store().load("acct-1").error(), "Exchange risk receipt storage unavailable");
}

TEST_F(ReceiptStore, AnInvalidRecordIsNeverSaved) {
  ASSERT_TRUE(store().save(sample()));
  Saved broken = sample();
  // The check runs before anything is written, so the valid file from the first save keeps its
  // exact text.
  broken.schema_version = 2;
  EXPECT_EQ(store().save(broken).error(), kInvalid);
  EXPECT_EQ(lane_b_test::read(file()), util::json::to_text(sample()));
}

// A child that may not write more than a few bytes into any file: the save fails, nothing is left
// behind, and the old file stays.
TEST_F(ReceiptStore, AReceiptThatCannotBeWrittenLeavesTheOldFile) {
  ASSERT_TRUE(store().save(sample()));
  const std::string before = lane_b_test::read(file());
  // The size limit holds for the whole process, so it is set in a child and leaves the other tests
  // alone. The child ends with _exit, which skips destructors; a normal return would delete the
  // folder that the parent still has to inspect.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when the limit is passed. Once it is ignored, the
    // write fails with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The record's text is longer than 64 bytes, so it cannot be written in full.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Saved next = sample();
    next.counter = 13;
    const auto saved = store().save(next);
    ::_exit(!saved && saved.error() == "Could not save exchange risk receipt" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal fails here, before its exit code is read; code 0 means that the save
  // returned the expected error.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lane_b_test::read(file()), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(store().folder())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ReceiptStore, AKilledSaveLeavesTheOldOrTheNewFile) {
  ASSERT_TRUE(store().save(sample()));
  const std::string before = lane_b_test::read(file());
  Saved next = sample();
  next.counter = 20;
  next.operations.push_back(receipt(20, WriteState::unknown));
  const std::string after = util::json::to_text(next);
  // The first function is run and killed at one point after another, and the second then checks
  // what that kill left on disk. A mix of old and new text would match neither string, and the
  // file must also still load.
  const int stops = lane_b_test::for_each_kill_point(
      [&] { (void)store().save(next); },
      [&](int k) {
        const std::string now = lane_b_test::read(file());
        EXPECT_TRUE(now == before || now == after) << "kill point " << k;
        auto loaded = store().load("acct-1");
        EXPECT_TRUE(loaded) << "kill point " << k;
        ASSERT_TRUE(store().save(sample()));  // back to the old file for the next point
        for (const auto& entry : fs::directory_iterator(store().folder())) {
          // A killed save can leave its temporary file behind. It is removed so that the next kill
          // point starts from a folder holding just the record.
          if (entry.path().extension() != ".json") fs::remove(entry.path());
        }
      });
  // Guards against a run in which few or no kills took place, where the checks above would pass
  // without testing much.
  EXPECT_GT(stops, 4);
}

}  // namespace
}  // namespace exchange_maker_risk::store
