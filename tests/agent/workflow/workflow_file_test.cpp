/*
 * Checks how a workflow record gets from disk into memory and back. Most tests put JSON text or a
 * record in a fresh temporary folder, run the reader or the writer on it, and compare the
 * resulting record, the fixed error or the exact bytes left on disk. The reader's cases cover
 * upgrades from schema versions 1 and 2 and the refusal of malformed files. The writer's cases
 * cover bounds, key order, permissions and a writer killed partway. A few tests use the record or
 * the text memo alone, without a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/workflow/text.hpp"
#include "agent/workflow/workflow_file.hpp"
#include "lane_b/support/kill_points.hpp"
#include "util/support/temp_dir.hpp"

namespace agent::workflow::workflow_file_test {
namespace {

namespace fs = std::filesystem;

// A bare member without outer braces, so full_file() can splice it between other members; it
// carries no comma of its own.
constexpr std::string_view kLimitsSelected =
    R"("limits":{"allowedAssetMode":"selected","allowedAssets":["BTCUSDT"],"maxSizes":{"BTCUSDT":5}})";
// A complete object, used as the value after "makerRisk":. It must match the encoder byte for byte
// for an untouched policy, because the written-file test compares against it.
constexpr std::string_view kPolicy =
    R"({"schemaVersion":3,"enabled":false,"totalVega01Usd":null,"assets":{},"presetBasis":null})";

// Binary mode keeps the bytes as they are, so comparisons with the expected text are exact. A file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The stream closes on return, so a read straight afterwards sees all
// of the text.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A valid version 3 file with one of every record: a chat with a selection, a mandate, messages.
std::string full_file() {
  // Key order and the lack of spaces matter, because the round-trip test expects encode_workflow()
  // to give back exactly this text. Inside the raw strings \n stays a backslash and an n, which is
  // the JSON escape and not a line break. The mandate equals the last entry of mandateVersions,
  // and delistedAssets is absent because the encoder leaves it out when empty.
  return std::string(R"({"schemaVersion":3,"conversations":[{"selection":{"kind":"codex","model":"default",)")
         + R"("effort":"default"},"id":1,"title":"Hedge ETH","createdAt":5,"updatedAt":6,"started":true}],)"
         + R"("activeConversationId":1,"nextConversationId":2,"revision":4,"withdrawnByYou":["SOLUSDT"],)"
         + R"("withdrawalRevision":1,"mandate":{"version":2,"text":"User instruction: a\nPlan: b"},)"
         + std::string(kLimitsSelected) + R"(,"makerRisk":)" + std::string(kPolicy)
         + R"(,"mandateVersions":[{"version":2,"text":"User instruction: a\nPlan: b"}],)"
         + R"("messages":[{"conversationId":1,"turnId":3,"role":"user","text":"Hedge ETH","truncated":false},)"
         + R"({"conversationId":1,"turnId":3,"role":"assistant","text":"Done","truncated":false}]})";
}

// Each test gets its own fixture object and so its own folder; the workflow file does not exist
// until a test writes it.
class WorkflowFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "workflow.json"; }
  // Goes through a real file, so limits on the file's size apply as well as the parsing. The
  // result has three outcomes: an error, success with no value for a missing file, and a loaded
  // record.
  util::Result<std::optional<LoadedWorkflow>> load(std::string_view text) {
    write(file(), text);
    return read_workflow_file(file());
  }
  util_test::TempDir dir_;
};

TEST_F(WorkflowFile, AMissingFileIsNoneAndNothingIsWritten) {
  const auto loaded = read_workflow_file(file());
  ASSERT_TRUE(loaded);
  // Success with an empty optional: a missing file is not an error, and the reader does not create
  // one.
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(fs::exists(file()));

  const Saved fresh = Saved::fresh();
  ASSERT_EQ(fresh.conversations.size(), 1U);
  EXPECT_EQ(fresh.conversations[0].title, "New chat");
  EXPECT_EQ(fresh.active_conversation_id, 1U);
  EXPECT_EQ(fresh.next_conversation_id, 2U);
  EXPECT_EQ(fresh.revision, 0U);
  EXPECT_TRUE(fresh.valid());
  const Saved reset = Saved::safe_reset();
  // A reset record starts at revision 1 and a fresh one at 0, so the two can be told apart even
  // though both are valid.
  EXPECT_EQ(reset.revision, 1U);
  // An empty list in selected mode allows no asset at all, whereas allListed would take in
  // whatever the catalog lists.
  EXPECT_EQ(reset.limits, (HardLimits{{}, {}, assets::AllowedAssetMode::selected}));
  EXPECT_TRUE(reset.valid());
}

TEST_F(WorkflowFile, AVersionThreeFileReadsAsWritten) {
  const auto loaded = load(full_file());
  // Both layers are tested, the result and then the optional inside it, before anything is
  // dereferenced. The message asks for the error only if there is one.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  const Saved& saved = (*loaded)->saved;
  EXPECT_FALSE((*loaded)->write_back);
  EXPECT_EQ(saved.revision, 4U);
  EXPECT_EQ(saved.conversations[0].selection->model, "default");
  EXPECT_EQ(saved.messages.size(), 2U);
  // Decoding and encoding again must lose nothing and reorder nothing; a field added to only one
  // side breaks this check.
  EXPECT_EQ(encode_workflow(saved), full_file());
}

TEST_F(WorkflowFile, AVersionOneFileKeepsItsMandateAsTheOnlyVersionAndLosesItsMessages) {
  const auto loaded = load(
      R"({"schemaVersion":1,"revision":2,"mandate":{"version":3,"text":"  Keep   BTC tight  "},)"
      R"("limits":{"allowedAssets":["ETHUSDT","BTCUSDT"],"maxSizes":{"BTCUSDT":5,"ETHUSDT":6}},)"
      R"("makerRisk":{"schemaVersion":1,"enabled":false,"assets":{}},)"
      R"("messages":[{"turnId":1,"role":"user","text":"old"}]})");
  ASSERT_TRUE(loaded && *loaded);
  const Saved& saved = (*loaded)->saved;
  EXPECT_EQ(saved.schema_version, 3);
  // The text is normalised during the upgrade: outer spaces go and inner runs shrink to one, while
  // the version number 3 is kept rather than restarted at 1.
  EXPECT_EQ(saved.mandate, (Mandate{3, "Keep BTC tight"}));
  EXPECT_EQ(saved.mandate_versions, std::vector<Mandate>{*saved.mandate});
  EXPECT_TRUE(saved.messages.empty());
  EXPECT_EQ(saved.conversations.size(), 1U);
  // The old file has no mode. Its assets are exactly ETHUSDT and BTCUSDT, the former default pair,
  // so it becomes allListed even though the sizes 5 and 6 differ.
  EXPECT_EQ(saved.limits.allowed_asset_mode, assets::AllowedAssetMode::allListed);
  EXPECT_EQ(saved.maker_risk.schema_version, 3);
  EXPECT_TRUE((*loaded)->write_back);  // its maker risk policy was version 1
}

// A mandate whose text is refused fails the whole file; it is not dropped while the rest is
// loaded.
TEST_F(WorkflowFile, AVersionOneMandateWithCredentialsCannotBeUpgraded) {
  const auto loaded = load(
      R"({"schemaVersion":1,"revision":2,"mandate":{"version":1,"text":"my password is x"},)"
      R"("limits":{"allowedAssets":[],"maxSizes":{}}})");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kUnreadableWorkflow);
}

TEST_F(WorkflowFile, AVersionTwoFileGetsOneChatTitledByItsFirstUserMessage) {
  const auto loaded = load(
      R"({"schemaVersion":2,"revision":2,"limits":{"allowedAssets":["SOLUSDT"],"maxSizes":{"SOLUSDT":1}},)"
      R"("messages":[{"turnId":1,"role":"assistant","text":"Hello"},)"
      R"({"turnId":2,"role":"user","text":"Hedge ETH\nand more"},)"
      R"({"turnId":2,"role":"assistant","text":"Done","truncated":true}]})");
  ASSERT_TRUE(loaded && *loaded);
  const Saved& saved = (*loaded)->saved;
  ASSERT_EQ(saved.conversations.size(), 1U);
  const Conversation& chat = saved.conversations[0];
  EXPECT_EQ(chat.id, 1U);
  // The assistant's "Hello" comes first in the log but is passed over. The title comes from the
  // first user message, cut at its line break: "Hedge ETH\nand more" gives "Hedge ETH".
  EXPECT_EQ(chat.title, "Hedge ETH");
  EXPECT_TRUE(chat.started);
  // The old format holds no chat times, so they stay empty instead of being filled with a made-up
  // value.
  EXPECT_FALSE(chat.created_at);
  EXPECT_FALSE(chat.updated_at);
  EXPECT_EQ(saved.active_conversation_id, 1U);
  EXPECT_EQ(saved.next_conversation_id, 2U);
  EXPECT_EQ(saved.messages.size(), 3U);
  EXPECT_EQ(saved.messages[0].conversation_id, 1U);
  EXPECT_TRUE(saved.messages[2].truncated);
  EXPECT_EQ(saved.limits.allowed_asset_mode, assets::AllowedAssetMode::selected);
  // Upgrading the schema does not by itself ask for a write back; the version 1 file above asks
  // for one because of its maker risk policy.
  EXPECT_FALSE((*loaded)->write_back);
}

TEST_F(WorkflowFile, LimitsWithoutAModeReadAsAllListedOnlyForTheOldDefaultPair) {
  // Returns the mode read for a version 3 file with the given assets and sizes. It uses EXPECT
  // because ASSERT returns without a value and cannot be used in a lambda that returns one.
  const auto mode_of = [&](std::string_view assets, std::string_view sizes) {
    const auto loaded = load(std::string(R"({"schemaVersion":3,"conversations":[{"id":1,"title":"New chat"}],)")
                             + R"("activeConversationId":1,"nextConversationId":2,"revision":0,)"
                             + R"("limits":{"allowedAssets":)" + std::string(assets) +
                             R"(,"maxSizes":)" + std::string(sizes) + "}}");
    EXPECT_TRUE(loaded && *loaded);
    return (*loaded)->saved.limits.allowed_asset_mode;
  };
  // The pair counts in either order. One asset of the pair, or an empty list, is taken as a
  // deliberate selection.
  EXPECT_EQ(mode_of(R"(["ETHUSDT","BTCUSDT"])", R"({"BTCUSDT":1,"ETHUSDT":1})"),
            assets::AllowedAssetMode::allListed);
  EXPECT_EQ(mode_of(R"(["BTCUSDT"])", R"({"BTCUSDT":1})"), assets::AllowedAssetMode::selected);
  EXPECT_EQ(mode_of("[]", "{}"), assets::AllowedAssetMode::selected);
}

TEST_F(WorkflowFile, UnusableFilesAreUnreadableAndLeftAsTheyAre) {
  // An opened object that ends in a comma, so each case can add its members and must supply the
  // closing brace itself.
  const std::string v3 = R"({"schemaVersion":3,"conversations":[{"id":1,"title":"New chat"}],)"
                         R"("activeConversationId":1,"nextConversationId":2,"revision":0,)";
  const std::string limits = R"("limits":{"allowedAssetMode":"selected","allowedAssets":[],"maxSizes":{}})";
  // Cases built on v3 and limits reuse members the reader accepts, so the added piece is what gets
  // them refused. The "revision":1 case repeats a key already in v3, and the case without limits
  // cuts the trailing comma so that it remains valid JSON. Message order counts too: turn 2 before
  // turn 1 is refused.
  const std::string cases[] = {
      "not json",
      "[]",
      v3 + limits + R"(,"extra":1})",                                             // top level
      R"({"schemaVersion":3,"conversations":[{"id":1,"title":"New chat","x":1}],)"  // chat
      R"("activeConversationId":1,"nextConversationId":2,"revision":0,)" + limits + "}",
      v3 + limits + R"(,"messages":[{"turnId":1,"role":"user","text":"hi","x":1}]})",  // message
      v3 + limits + R"(,"mandate":{"version":1,"text":"a","x":1}})",                  // mandate
      v3 + R"("limits":{"allowedAssets":[],"maxSizes":{},"x":1}})",                  // limits
      v3 + limits + R"(,"makerRisk":{"schemaVersion":3,"enabled":false,"assets":{},"x":1}})",
      v3 + limits + R"(,"revision":1})",                                                // repeated
      R"({"schemaVersion":3,"conversations":[{"id":1,"id":1,"title":"New chat"}],)"
      R"("activeConversationId":1,"nextConversationId":2,"revision":0,)" + limits + "}",
      v3 + R"("limits":{"allowedAssets":[],"maxSizes":{"BTCUSDT":1,"BTCUSDT":2}}})",
      v3 + limits + R"(,"withdrawalRevision":1.5})",                                   // fraction
      v3 + limits + R"(,"withdrawalRevision":-1})",
      R"({"schemaVersion":256,"revision":0,)" + limits + "}",
      R"({"schemaVersion":4,"conversations":[{"id":1,"title":"New chat"}],)"
      R"("activeConversationId":1,"nextConversationId":2,"revision":0,)" + limits + "}",
      R"({"schemaVersion":3,"revision":0,)" + limits + "}",  // version 3 without chats
      R"({"schemaVersion":3,"conversations":[{"id":1,"title":"New chat"}],"activeConversationId":1,)"
      R"("nextConversationId":2,)" + limits + "}",           // no revision
      v3.substr(0, v3.size() - 1) + "}",                     // no limits
      v3 + limits + R"(,"withdrawnByYou":["btcusdt"]})",
      v3 + limits + R"(,"messages":[{"conversationId":2,"turnId":1,"role":"user","text":"hi"}]})",
      v3 + limits + R"(,"messages":[{"turnId":2,"role":"user","text":"a"},{"turnId":1,"role":"user","text":"b"}]})",
      v3 + limits + R"(,"messages":[{"turnId":1,"role":"user","text":" padded "}]})",
      v3 + limits + R"(,"mandate":{"version":1,"text":"a"}})",  // a mandate without its version
  };
  for (const auto& text : cases) {
    const auto loaded = load(text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), kUnreadableWorkflow);
    // The refused bytes must still be there, since the reader may neither repair nor delete a file
    // it cannot use.
    EXPECT_EQ(read(file()), text);
  }
}

TEST_F(WorkflowFile, FourMebibytesAreReadAndOneByteMoreIsNot) {
  std::string text = full_file();
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else.
  text.append(kMaxFileBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 4'194'304U);
  EXPECT_TRUE(load(text));
  text += ' ';
  EXPECT_FALSE(load(text));
  // The refused file keeps its full length; it is not cut down to the limit.
  EXPECT_EQ(fs::file_size(file()), 4'194'305U);
}

// A record at each bound, and one past it.
TEST_F(WorkflowFile, ARecordPastABoundIsNeverWritten) {
  const WorkflowStorage storage{dir_.path(), file()};
  Saved saved = Saved::fresh();
  // Fills the log to exactly 200 through message(), which would start dropping the oldest entry at
  // 201.
  for (std::uint64_t turn = 1; turn <= 200; ++turn) {
    saved.message({1, turn, MessageRole::user, "message " + std::to_string(turn), false});
  }
  for (std::uint64_t version = 1; version <= 50; ++version) {
    saved.mandate_versions.push_back({version, "mandate " + std::to_string(version)});
  }
  // The current mandate has to match the newest version, or the record would be refused for that
  // and not for its size.
  saved.mandate = saved.mandate_versions.back();
  for (int i = 0; i < 256; ++i) saved.withdrawn_by_you.insert("A" + std::to_string(i));
  // Ids 2 to 8 join the fresh chat 1, which makes eight chats. The next id then moves to 9, beyond
  // all of them.
  for (std::uint64_t id = 2; id <= 8; ++id) saved.conversations.push_back({std::nullopt, id, "Chat", {}, {}, false});
  saved.next_conversation_id = 9;
  ASSERT_TRUE(write_workflow_file(storage, saved, std::nullopt));
  const std::string written = read(file());

  // Each copy breaks one bound and stays consistent otherwise: 201 messages, 51 versions, nine
  // chats or 257 withdrawn assets. The message is pushed directly because message() would trim the
  // log back to 200.
  Saved messages = saved;
  messages.messages.push_back({1, 201, MessageRole::user, "one more", false});
  Saved versions = saved;
  versions.mandate_versions.push_back({51, "one more"});
  versions.mandate = versions.mandate_versions.back();
  Saved chats = saved;
  chats.conversations.push_back({std::nullopt, 9, "Chat", {}, {}, false});
  chats.next_conversation_id = 10;
  Saved withdrawn = saved;
  withdrawn.withdrawn_by_you.insert("B1");
  for (const Saved* past : {&messages, &versions, &chats, &withdrawn}) {
    const auto status = write_workflow_file(storage, *past, std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kOverBounds);
    // A refused record must leave the last good file exactly as it was.
    EXPECT_EQ(read(file()), written);
  }
}

TEST(SavedMessage, The201stMessageRemovesTheOldest) {
  Saved saved = Saved::fresh();
  // Cleared first, so the check at the end proves that message() stamps the chat it adds to.
  saved.conversations[0].updated_at.reset();
  for (std::uint64_t turn = 1; turn <= 201; ++turn) {
    saved.message({1, turn, MessageRole::user, "m" + std::to_string(turn), false});
  }
  ASSERT_EQ(saved.messages.size(), 200U);
  // With 201 messages added, m1 is gone and m2 leads.
  EXPECT_EQ(saved.messages.front().text, "m2");
  EXPECT_TRUE(saved.conversations[0].updated_at);
}

TEST_F(WorkflowFile, TheWrittenFileIsCompactInRecordOrder) {
  Saved saved = Saved::fresh();
  saved.conversations[0].created_at = 1767225600000;
  saved.conversations[0].updated_at = 1767225600001;
  saved.delisted_assets = {"XRPUSDT"};
  // Given out of order on purpose: the file must list ETHUSDT before SOLUSDT.
  saved.withdrawn_by_you = {"SOLUSDT", "ETHUSDT"};
  saved.limits = {{"BTCUSDT"}, {{"BTCUSDT", 7}}, assets::AllowedAssetMode::selected};
  saved.revision = 3;
  ASSERT_TRUE(write_workflow_file({dir_.path(), file()}, saved, std::nullopt));
  EXPECT_EQ(read(file()),
            R"({"schemaVersion":3,"conversations":[{"selection":null,"id":1,"title":"New chat",)"
            R"("createdAt":1767225600000,"updatedAt":1767225600001,"started":false}],)"
            R"("activeConversationId":1,"nextConversationId":2,"revision":3,)"
            R"("withdrawnByYou":["ETHUSDT","SOLUSDT"],"delistedAssets":["XRPUSDT"],)"
            R"("withdrawalRevision":0,"mandate":null,)"
            R"("limits":{"allowedAssetMode":"selected","allowedAssets":["BTCUSDT"],"maxSizes":{"BTCUSDT":7}},)"
            R"("makerRisk":)" + std::string(kPolicy) + R"(,"mandateVersions":[],"messages":[]})");
  // Only the owner may read or write the file. The mask drops special mode bits from the
  // comparison.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  saved.delisted_assets.clear();
  ASSERT_TRUE(write_workflow_file({dir_.path(), file()}, saved, std::nullopt));
  EXPECT_EQ(read(file()).find("delistedAssets"), std::string::npos);
}

TEST_F(WorkflowFile, AllListedLimitsAreWrittenResolvedAgainstAKnownCatalog) {
  Saved saved = Saved::fresh();
  saved.limits.max_sizes = {{"BTCUSDT", 3}};
  // ETHUSDT has no size of its own, so it is written with 9007199254740991, which is 2^53 - 1,
  // while BTCUSDT keeps its 3. The asset list follows the catalog's order.
  ASSERT_TRUE(write_workflow_file({dir_.path(), file()}, saved, std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  EXPECT_NE(read(file()).find(R"("limits":{"allowedAssetMode":"allListed","allowedAssets":["ETHUSDT","BTCUSDT"],)"
                              R"("maxSizes":{"BTCUSDT":3,"ETHUSDT":9007199254740991}})"),
            std::string::npos);
  // Resolving affects only what is written; the record in memory keeps its empty list and so can
  // follow a later catalog.
  EXPECT_TRUE(saved.limits.allowed_assets.empty());
}

TEST_F(WorkflowFile, WritingWithoutAFolderWritesNothingAndWithoutAFileRefuses) {
  // No folder means nothing to save to, which counts as success. A folder without a file name is
  // an error, so the caller learns that the change was not stored.
  EXPECT_TRUE(write_workflow_file({}, Saved::fresh(), std::nullopt));
  const auto status = write_workflow_file({dir_.path(), std::nullopt}, Saved::fresh(), std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kNoAccountFile);
}

TEST_F(WorkflowFile, AFileWhereTheFolderBelongsStopsTheWrite) {
  const fs::path folder = dir_.path() / "agent-workflows" / "real";
  // Only the parent is created. A plain file then takes the folder's own name, so the folder
  // cannot be made.
  fs::create_directories(folder.parent_path());
  write(folder, "in the way");
  const auto status = write_workflow_file({folder, folder / "a.json"}, Saved::fresh(), std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kCreateStorage);
}

TEST_F(WorkflowFile, AWriterKilledAtAnyStopLeavesTheOldOrTheNewFile) {
  const WorkflowStorage storage{dir_.path(), file()};
  Saved old_record = Saved::fresh();
  ASSERT_TRUE(write_workflow_file(storage, old_record, std::nullopt));
  const std::string old_text = read(file());
  Saved new_record = old_record;
  new_record.revision = 9;
  new_record.withdrawn_by_you = {"BTCUSDT"};
  const std::string new_text = encode_workflow(new_record);

  int old_seen = 0;
  int new_seen = 0;
  // The first callback is the write to be interrupted, and its result is ignored because it may
  // never finish. The second inspects the file after each stop. An ASSERT in there leaves only the
  // callback, so a failure also skips restoring the old text.
  const int stops = lane_b_test::for_each_kill_point(
      [&] { (void)write_workflow_file(storage, new_record, std::nullopt); },
      [&](int stop) {
        const std::string now = read(file());
        ASSERT_TRUE(now == old_text || now == new_text) << "killed at stop " << stop;
        (now == old_text ? old_seen : new_seen)++;
        ASSERT_TRUE(read_workflow_file(file())) << "killed at stop " << stop;
        // Puts the old record back, so that the next stop again starts from a known file.
        write(file(), old_text);
      });
  // Guards against a test that passes without testing: there must be enough stops, and they must
  // fall both before and after the new file takes effect.
  EXPECT_GT(stops, 8);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

TEST(WorkflowFileName, IsTheHexDigestOfTheAccountId) {
  // The name is pinned literally. If the digest changed, an existing account would look for a file
  // that is not there, and that reads as no saved workflow.
  EXPECT_EQ(workflow_file_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
}

}  // namespace
}  // namespace agent::workflow::workflow_file_test

namespace agent::workflow::workflow_file_test {
namespace {

TEST(StoredTextMemo, RemembersOnlyTextsThatPassAtTheirLimit) {
  StoredTextMemo memo;
  EXPECT_TRUE(memo.stored("Hedge ETH", kTitleLimit));
  // The second call must give the same answer now that the memo has seen the text.
  EXPECT_TRUE(memo.stored("Hedge ETH", kTitleLimit));
  EXPECT_FALSE(memo.stored(" padded", kTitleLimit));
  std::string sixty;
  while (sixty.size() < 60) sixty += "ab ";
  // Twenty rounds of "ab " give 60 characters ending in a space. Cutting to 59 removes that space,
  // so the title check below fails on length and not on padding.
  sixty.resize(59);
  EXPECT_TRUE(memo.stored(sixty, kReplyLimit));
  EXPECT_FALSE(memo.stored(sixty, kTitleLimit));  // known at another limit only

  Saved saved = Saved::fresh();
  saved.message({1, 1, MessageRole::user, sixty, false});
  EXPECT_TRUE(saved.valid(&memo));
  saved.conversations[0].title = sixty;
  // The memo already knows this text as a message, and that must not let it pass as a title.
  EXPECT_FALSE(saved.valid(&memo));
}

}  // namespace
}  // namespace agent::workflow::workflow_file_test
