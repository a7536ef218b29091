/*
 * Exercises the journal file that records maker operations before and after they are sent,
 * including the pending settings change and the per-RFQ counters. The tests mostly seed a file
 * through `persist`, open it, change it through the journal's methods, and then compare the raw
 * bytes or a freshly opened copy with the copy in memory. That comparison carries the central
 * rule: a change which fails, or which could not be read back, must leave both disk and memory as
 * they were. Opening is itself a transition, because an entry found in flight becomes unknown.
 * Update ids tie the parts together, since mutations and the settings change may not share one.
 * The last test covers the separate list of store operations, which draws its keys from a counter
 * file beside the store.
 */
#include "lane_b/make/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lane_b/make/counter.hpp"
#include "lane_b/support/kill_points.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "lane_b/support/files.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::journal {
namespace {

namespace fs = std::filesystem;
using lane_b_test::read;
using lane_b_test::replaced;
using lane_b_test::write;
namespace gateway = exchange::custom::gateway;
using agent::rfq::limits::Usd;
using gateway::settings::MakerSettings;
using gateway::settings::MakerSettingsAck;
using types::ErrorCode;
using types::OperationPhase;

// These four errors are compared whole, so a change to the code or to the wording of a message
// fails the tests that expect it.
const types::MakeError kCorrupt(ErrorCode::corruptStore,
                                "Saved Make settings could not be read. Reset to start fresh.");
// Expected for a write that fails, but also for a counter key or closure reason the journal does
// not accept, and for content too large to save.
const types::MakeError kUnavailable(
    ErrorCode::storageUnavailable,
    "Make settings could not be saved. Nothing was sent to the exchange.");
// Expected when a change would produce a file that the strict reader refuses, or when it names an
// entry or a settings change that is not there to be altered.
const types::MakeError kInvalid(ErrorCode::invalidInput, "Review the Make settings and try again.");
const types::MakeError kFull(
    ErrorCode::capacity, "The operation journal is full. Check exchange status before continuing.");

// The update id also forms the RFQ id, so distinct ids give entries for distinct RFQs. The premium
// "1.5" passes the command's schema, unlike the "1." tried later.
gateway::Command submit(std::uint64_t id) {
  return gateway::Submit{id, "rfq-" + std::to_string(id), "1.5", 1767224600000, std::nullopt};
}

// Without a server id this stands for the creation of a subscription, with one for an edit of an
// existing subscription. The rule for a full journal depends on that difference.
gateway::Subscription subscription(std::uint64_t id, std::optional<std::string> server_id) {
  return gateway::Subscription{id,        std::move(server_id),
                               true,      "BTC digitals",
                               {"BTCUSDT"}, false,
                               {exchange::custom::BlockKind::digital},
                               900000,    86400000,
                               "500.000000", 5};
}

// A journal entry as recorded by `insert`, in the phase given.
Mutation entry(const gateway::Command& command, OperationPhase phase, Value receipt = nullptr) {
  // Built by hand rather than through `insert`, so a test can place any phase at any position
  // without passing the journal's own checks.
  Mutation m;
  auto body = command.payload().value();
  // The id is read out of the payload because a reader refuses an entry whose two ids differ. It
  // has to be read before `body` is moved into the shared payload below.
  m.update_id = body.at("update_id").get<std::uint64_t>();
  m.account = "acct";
  m.key_id = "key-1";
  m.kind = std::string(command.name());
  m.payload = std::make_shared<const nlohmann::json>(std::move(body));
  m.phase = phase;
  m.receipt = std::move(receipt);
  return m;
}

Value json(const std::string& text) {
  return std::make_shared<const nlohmann::json>(nlohmann::json::parse(text));
}

// The members are initialised in the order declared: the store path needs the directory, and the
// journal path needs the store path. The folders below the temporary directory are not created
// here, so the first write has to make them.
struct JournalTest : ::testing::Test {
  util_test::TempDir dir;
  fs::path store_path = dir.path() / "lane-b-make" / "real" / "stem.json";
  // `replace_extension` alters the path it is called on, hence the copy. The result is stem.wire
  // beside stem.json; the counter used further down is stem.counter in the same folder.
  fs::path file = fs::path(store_path).replace_extension("wire");

  // Throws instead of asserting because a fatal googletest assertion can only be used in a
  // function returning void. The exception still fails the running test.
  Journal open() {
    auto journal = Journal::open(file);
    if (!journal) throw std::runtime_error(journal.error().message);
    return std::move(*journal);
  }
  // A journal on disk holding `mutations` (and nothing else), opened again.
  Journal with(std::vector<Mutation> mutations) {
    // Writes the file directly, replacing whatever an earlier call left. An entry given as in
    // flight is in flight on disk but already unknown in the journal returned.
    Saved content;
    content.mutations = std::move(mutations);
    EXPECT_TRUE(persist(file, content));
    return open();
  }
  // 200 entries: uncertain quote entries with update ids 1000 on, except those given.
  Journal full(std::map<std::size_t, Mutation> except) {
    // The filler ids run from 1000 to 1199, so the small ids used by the cases cannot collide with
    // them. Filler entries are unknown and therefore never give up their place; only an entry in
    // `except` can.
    std::vector<Mutation> list;
    for (std::size_t i = 0; i < kMaxMutations; ++i) {
      auto found = except.find(i);
      list.push_back(found != except.end() ? found->second
                                           : entry(submit(1000 + i), OperationPhase::unknown));
    }
    return with(std::move(list));
  }
};

TEST_F(JournalTest, MissingFileIsEmptyAndTheFirstChangeWritesEveryPart) {
  Journal journal = open();
  EXPECT_EQ(journal.content(), Saved{});
  // Opening for reading must leave no trace, not even the folder.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  ASSERT_TRUE(journal.record_pricing_call("rfq-1"));
  // The whole text is compared, which fixes the order of the members and shows that the closure
  // table is left out while it is empty.
  EXPECT_EQ(read(file),
            R"({"schemaVersion":1,"mutations":[],"pricingCalls":{"rfq-1":1},"settingsUpdate":null,)"
            R"("capacityRefusals":{}})");
  // Read and write for the owner only, and below the same for the folder with search permission
  // added.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The closure table appears once it holds something.
  ASSERT_TRUE(journal.record_closed("filled"));
  // The second call raises the existing count, so the file shows 2 under the full text built from
  // the reason, not two entries.
  ASSERT_TRUE(journal.record_closed("filled"));
  EXPECT_TRUE(read(file).ends_with(R"x("cancelledClosed":{"cancelled: closed (filled)":2}})x"));
  // "closed" is not one of the accepted reasons. The comparison after it shows that the refusal
  // left memory equal to disk.
  EXPECT_EQ(journal.record_closed("closed").error(), kUnavailable);
  EXPECT_EQ(open().content(), journal.content());
}

TEST_F(JournalTest, OpenIsStrict) {
  Saved content;
  // Every table is filled, so that each fragment edited below exists in the text and one good file
  // can serve all the cases.
  content.mutations = {entry(submit(7), OperationPhase::confirmed, json(R"({"ok":true})"))};
  content.pricing_calls = {{"rfq-7", 1}};
  content.capacity_refusals = {{"rfq-7", 2}};
  content.cancelled_closed = {{"cancelled: closed (expired)", 1}};
  SettingsMutation change;
  change.account = "acct";
  change.key_id = "key-1";
  change.request = {9, 10};
  change.phase = OperationPhase::unknown;
  // The receipt repeats update id 9 of the request, as the reader demands; a case below changes
  // only the receipt to 10 and is refused.
  change.receipt = MakerSettingsAck{9, MakerSettings{10, 2}};
  content.settings_update = change;
  ASSERT_TRUE(persist(file, content));
  const std::string good = read(file);
  ASSERT_EQ(Journal::open(file).value().content(), content);

  // One entry over the limit of 200. The ids 1 to 201 are distinct and the tables left out have
  // defaults, so the count is the only reason to refuse this text.
  std::string many = R"({"schemaVersion":1,"mutations":[)";
  for (int i = 1; i <= 201; ++i) {
    many += (i > 1 ? "," : "") + util::json::to_text(entry(submit(i), OperationPhase::failed));
  }
  many += "]}";
  // Built in two edits, the resolution first and then the phase. A resolution is valid only beside
  // an unsettled phase; the same text is turned back to in flight further down and then opens.
  const std::string resolved_confirmed = replaced(
      replaced(good, R"("phase":"unknown","receipt":{"update_id":9)",
               R"("phase":"confirmed","receipt":{"update_id":9)"),
      R"("resolution":null)",
      R"("resolution":{"replacementKeyId":"key-2","observed":{"max_live_quotes":10,"current_live_quotes":1}})");
  // The payload already holds an `rfq_id`, so putting another in front of the premium repeats the
  // key. nlohmann::json by default keeps one of the two without complaint, so the reader has to
  // detect this itself.
  const std::string payload_head = R"("payload":{"premium_usd")";
  struct Case {
    std::string name;
    std::string text;
  };
  // A case changes two places only where one edit would break a second rule. The settings id
  // becomes 7 in both request and receipt, for example, so that the clash with mutation 7 is the
  // sole fault.
  const Case cases[] = {
      {"empty file", ""},
      {"trailing content", good + "x"},
      {"schema version 2", replaced(good, R"("schemaVersion":1)", R"("schemaVersion":2)")},
      {"extra top-level key", replaced(good, R"("schemaVersion":1)", R"("schemaVersion":1,"x":1)")},
      {"extra mutation key", replaced(good, R"("updateId":7)", R"("updateId":7,"x":1)")},
      {"extra settings key", replaced(good, R"({"account":"acct","keyId")", R"({"x":1,"account":"acct","keyId")")},
      {"extra resolution key",
       replaced(good, R"("resolution":null)",
                R"("resolution":{"x":1,"replacementKeyId":"key-2","observed":{"max_live_quotes":10,"current_live_quotes":1}})")},
      {"repeated mutation key", replaced(good, R"("updateId":7)", R"("updateId":7,"updateId":7)")},
      {"repeated key inside a payload", replaced(good, payload_head, R"("payload":{"rfq_id":"rfq-7","premium_usd")")},
      {"201 mutations", many},
      {"two mutations with one update id",
       replaced(good, R"("mutations":[)", R"("mutations":[)" + util::json::to_text(entry(submit(7), OperationPhase::failed)) + ",")},
      {"empty account", replaced(good, R"("account":"acct","keyId":"key-1","kind")", R"("account":"","keyId":"key-1","kind")")},
      {"empty key id", replaced(good, R"("keyId":"key-1","kind")", R"("keyId":"","kind")")},
      {"payload update id 7 while updateId is 8", replaced(good, R"("updateId":7)", R"("updateId":8)")},
      {"a taker's kind", replaced(good, R"("kind":"custom_quote_submit")", R"("kind":"custom_rfq_accept")")},
      {"unknown phase", replaced(good, R"("phase":"confirmed")", R"("phase":"done")")},
      {"counter key of 129 bytes", replaced(good, R"("pricingCalls":{"rfq-7":1})", R"("pricingCalls":{")" + std::string(129, 'k') + R"(":1})")},
      {"empty counter key", replaced(good, R"("pricingCalls":{"rfq-7":1})", R"("pricingCalls":{"":1})")},
      {"count 0", replaced(good, R"("capacityRefusals":{"rfq-7":2})", R"("capacityRefusals":{"rfq-7":0})")},
      {"unknown closure reason", replaced(good, "(expired)", "(lost)")},
      {"settings update id of a mutation", replaced(replaced(good, R"({"update_id":9,"max_live_quotes")", R"({"update_id":7,"max_live_quotes")"), R"("receipt":{"update_id":9)", R"("receipt":{"update_id":7)")},
      {"receipt of another update", replaced(good, R"("receipt":{"update_id":9)", R"("receipt":{"update_id":10)")},
      {"capacity outside 1 to 100", replaced(good, R"("max_live_quotes":10},"phase")", R"("max_live_quotes":101},"phase")")},
      {"resolution on a confirmed change", resolved_confirmed},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    auto opened = Journal::open(file);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), kCorrupt) << c.name;
  }

  // Members the capacity records do not list are ignored and not written back.
  write(file, replaced(good, R"({"update_id":9,"max_live_quotes":10})",
                       R"({"update_id":9,"max_live_quotes":10,"note":"x"})"));
  // Equality with the original content shows that the added note was dropped on reading, so a
  // later write cannot carry it along.
  EXPECT_EQ(open().content(), content);

  // Read with defaults: no tables and no settings change.
  write(file, R"({"schemaVersion":1,"mutations":[]})");
  EXPECT_EQ(open().content(), Saved{});
  // A pending change with a resolution is read, as unknown.
  write(file, replaced(resolved_confirmed, R"("phase":"confirmed","receipt":{"update_id":9)",
                       R"("phase":"inFlight","receipt":{"update_id":9)"));
  EXPECT_EQ(open().content().settings_update->phase, OperationPhase::unknown);
  // Exactly 8 MiB is read, one byte more is not.
  const std::string exact = good + std::string(store::kMaxFileBytes - good.size(), ' ');
  // JSON permits white space after the value, so padding with spaces changes the size and nothing
  // else.
  write(file, exact);
  EXPECT_TRUE(Journal::open(file));
  write(file, exact + " ");
  EXPECT_EQ(Journal::open(file).error(), kCorrupt);
  // A folder in place of the file cannot be read: unavailable, not corrupt.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(Journal::open(file).error(), kUnavailable);
}

TEST_F(JournalTest, AfterARestartInFlightIsUnknownAndOtherPhasesStay) {
  Journal journal = with({});
  const OperationPhase phases[] = {OperationPhase::unsent, OperationPhase::inFlight,
                                   OperationPhase::confirmed, OperationPhase::unknown,
                                   OperationPhase::failed};
  // `insert` leaves its entry in flight, so entry 1 gets no `finish` and stays as a process that
  // stopped halfway would leave it. The returned index equals `i` because a journal with room
  // appends.
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_EQ(journal.insert("acct", "key-1", submit(10 + i), Usd::from_micros(i), {}).value(), i);
    if (phases[i] != OperationPhase::inFlight) {
      ASSERT_TRUE(journal.finish(i, phases[i], nullptr));
    }
  }
  // The file still says in flight when it is reopened, so the unknown phase seen below comes from
  // reading and not from an earlier write.
  EXPECT_NE(read(file).find(R"("phase":"inFlight")"), std::string::npos);
  Journal reopened = open();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reopened.mutations()[i].phase,
              i == 1 ? OperationPhase::unknown : phases[i]);
  }
  // The repair reaches the file with the next change.
  ASSERT_TRUE(reopened.record_capacity_refusal("rfq-10"));
  // Recording a refusal touches only a counter, yet the whole content is written again, which
  // carries the repaired phase to disk.
  EXPECT_EQ(read(file).find(R"("phase":"inFlight")"), std::string::npos);
}

TEST_F(JournalTest, EveryKindIsRebuiltIntoTheCommandThatWasJournaled) {
  Journal journal = with({});
  // The subscription appears twice because creation and edit share a kind and differ only by the
  // server id, which must survive as absent or present.
  const gateway::Command commands[] = {
      subscription(1, std::nullopt),
      subscription(2, "srv-1"),
      gateway::Submit{3, "r1", "1.5", 1767224600000, std::nullopt},
      gateway::Update{4, "r1", "q1", 1, "2.25", 1767224600000, std::nullopt},
      gateway::Withdraw{5, "r1", "q1", 2},
      exchange::custom::maker::WithdrawAll{6},
  };
  for (const auto& command : commands) {
    ASSERT_TRUE(journal.insert("acct", "key-1", command, Usd(), {}));
  }
  Journal reopened = open();
  ASSERT_EQ(reopened.mutations().size(), std::size(commands));
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    const auto& m = reopened.mutations()[i];
    EXPECT_EQ(m.kind, commands[i].name());
    // Checked in both directions: the stored payload yields the original command, and that command
    // yields the stored payload again. A field lost in either conversion would show.
    EXPECT_EQ(m.command().value(), commands[i]) << m.kind;
    EXPECT_EQ(m.command()->payload().value(), *m.payload);
  }
}

TEST_F(JournalTest, InsertRefusesWhatCouldNotBeReadBack) {
  Journal journal = with({entry(submit(7), OperationPhase::confirmed)});
  // Taken once and compared after all five refusals, so none of them may have written anything. Id
  // 8 is free, which leaves each later attempt a single cause for its refusal.
  const std::string before = read(file);
  EXPECT_EQ(journal.insert("acct", "key-1", submit(7), Usd(), {}).error(), kInvalid);  // update id taken
  EXPECT_EQ(journal.insert("acct", "key-1", gateway::Submit{8, "r", "1.", 1767224600000, std::nullopt}, Usd(), {}).error(),
            kInvalid);  // fails its schema
  EXPECT_EQ(journal.insert("acct", "key-1", gateway::Accept{8, "r", "q", 1}, Usd(), {}).error(),
            kInvalid);  // not a maker mutation
  EXPECT_EQ(journal.insert("", "key-1", submit(8), Usd(), {}).error(), kInvalid);
  EXPECT_EQ(journal.insert("acct", "", submit(8), Usd(), {}).error(), kInvalid);
  EXPECT_EQ(read(file), before);
  // The journal holds one entry, so index 1 is just past its end.
  EXPECT_EQ(journal.finish(1, OperationPhase::failed, nullptr).error(), kInvalid);
  // A receipt is replaced, also by none.
  ASSERT_TRUE(journal.finish(0, OperationPhase::confirmed, json(R"({"a":1})")));
  ASSERT_TRUE(journal.finish(0, OperationPhase::failed, nullptr));
  EXPECT_EQ(open().mutations()[0].receipt, nullptr);
  EXPECT_EQ(open().mutations()[0].phase, OperationPhase::failed);
}

// A full journal reuses a place instead of growing. The first settled quote entry goes first;
// failing that, a settled subscription entry that a newer settled one for the same exchange id
// supersedes, or a failed creation that has no exchange id and no open store operation. If there
// is none, the insert is refused and nothing is written.
TEST_F(JournalTest, TwoHundredEntriesRule) {
  // 199 entries: appended at 199.
  {
    std::vector<Mutation> list;
    for (std::uint64_t i = 0; i < 199; ++i) list.push_back(entry(submit(1000 + i), OperationPhase::unknown));
    Journal journal = with(std::move(list));
    EXPECT_EQ(journal.insert("acct", "key-1", submit(1), Usd(), {}).value(), 199u);
  }
  const auto sub = [](std::uint64_t id, std::optional<std::string> server, OperationPhase phase,
                      Value receipt = nullptr) {
    return entry(subscription(id, std::move(server)), phase, std::move(receipt));
  };
  using P = OperationPhase;
  // The key is the decimal text of the creation's update id, so "3" links this operation to
  // journal entry 3. While that operation is unsent or unknown, the failed creation has to stay.
  const auto open_store_op = [](std::string key, P phase) {
    store::Operation op;
    op.view = {std::string(32, 'a'), std::move(key), types::OperationKind::subscriptionUpsert, "s", 1, phase};
    return std::vector<store::Operation>{op};
  };
  struct Case {
    std::string name;
    std::map<std::size_t, Mutation> except;
    std::vector<store::Operation> store;
    std::optional<std::size_t> overwritten;  // none: refused as full
  };
  // Positions and ids are chosen apart to show what decides. With subscriptions at 2 and 3 and
  // settled quotes at 5 and 8, place 5 is taken although 2 is superseded. With id 30 at place 3
  // and id 20 at place 7, place 7 is taken, so age follows the update id.
  const Case cases[] = {
      {"every entry uncertain", {}, {}, std::nullopt},
      {"unsent and in flight entries are not settled",
       {{4, entry(submit(4), P::unsent)}, {9, entry(submit(9), P::inFlight)}}, {}, std::nullopt},
      {"the first settled quote entry",
       {{2, sub(2, "srv-1", P::confirmed)}, {3, sub(3, "srv-1", P::confirmed)},
        {5, entry(submit(5), P::failed)}, {8, entry(submit(8), P::confirmed)}},
       {}, 5},
      {"a withdraw-all entry is a quote entry",
       {{6, entry(exchange::custom::maker::WithdrawAll{6}, P::confirmed)}}, {}, 6},
      {"the only settled entry of its subscription is kept", {{3, sub(3, "srv-1", P::confirmed)}}, {}, std::nullopt},
      {"an older settled entry of a subscription gives way",
       {{3, sub(3, "srv-1", P::confirmed)}, {7, sub(8, "srv-1", P::failed)}}, {}, 3},
      {"the older one gives way wherever it stands",
       {{3, sub(30, "srv-1", P::confirmed)}, {7, sub(20, "srv-1", P::confirmed)}}, {}, 7},
      {"the newest settled entry stays while a later one is uncertain",
       {{3, sub(3, "srv-1", P::confirmed)}, {7, sub(8, "srv-1", P::unknown)}}, {}, std::nullopt},
      {"entries of another subscription do not supersede",
       {{3, sub(3, "srv-1", P::confirmed)}, {7, sub(8, "srv-2", P::confirmed)}}, {}, std::nullopt},
      {"a creation gets its exchange id from its receipt",
       {{3, sub(3, std::nullopt, P::confirmed, json(R"({"subscription_id":"srv-1"})"))},
        {7, sub(8, "srv-1", P::confirmed)}},
       {}, 3},
      {"a confirmed creation without an exchange id stays",
       {{3, sub(3, std::nullopt, P::confirmed)}}, {}, std::nullopt},
      {"a failed creation that never got an id gives way", {{3, sub(3, std::nullopt, P::failed)}}, {}, 3},
      {"not while its store operation is open",
       {{3, sub(3, std::nullopt, P::failed)}}, open_store_op("3", P::unknown), std::nullopt},
      {"nor while it is unsent in the store",
       {{3, sub(3, std::nullopt, P::failed)}}, open_store_op("3", P::unsent), std::nullopt},
      {"once its store operation is settled",
       {{3, sub(3, std::nullopt, P::failed)}}, open_store_op("3", P::failed), 3},
  };
  for (const auto& c : cases) {
    // Writes the file anew, so no case sees the result of the one before.
    Journal journal = full(c.except);
    const std::string before = read(file);
    auto index = journal.insert("acct", "key-1", submit(1), Usd(), c.store);
    if (!c.overwritten) {
      ASSERT_FALSE(index) << c.name;
      EXPECT_EQ(index.error(), kFull) << c.name;
      EXPECT_EQ(read(file), before) << c.name;
      continue;
    }
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(*index, *c.overwritten) << c.name;
    // The new entry takes over the place, so the list stays at 200 and the indexes of the other
    // entries remain valid.
    EXPECT_EQ(journal.mutations().size(), kMaxMutations);
    EXPECT_EQ(open().mutations()[*index].update_id, 1u) << c.name;
    EXPECT_EQ(open().mutations()[*index].phase, OperationPhase::unknown) << c.name;  // as read
  }
}

TEST_F(JournalTest, SettingsChange) {
  util::async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  Journal journal = with({});
  // Holds the last number drawn as decimal text. Settings changes draw their update ids from it.
  const auto counter = fs::path(file).replace_extension("counter");
  const auto begin = [&](std::string account, std::string key, std::uint64_t value) {
    return runtime.block_on(journal.begin_settings(runtime, account, key, value));
  };
  auto first = begin("acct", "key-1", 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->max_live_quotes, 20u);
  const std::string written = read(file);
  // The same value again returns the same request; nothing drawn or written.
  EXPECT_EQ(begin("acct", "key-1", 20).value(), *first);
  // The counter still equals the first request's id, so the repeated call returned before drawing
  // a number.
  EXPECT_EQ(read(counter), std::to_string(first->update_id));
  EXPECT_EQ(read(file), written);
  EXPECT_EQ(begin("acct", "key-1", 30).error(),
            types::MakeError(ErrorCode::unavailable,
                             "Confirm the previous capacity update before syncing a different value."));
  // Asking for the same value is not enough: under another key it is a different change, and the
  // pending one blocks it.
  EXPECT_EQ(begin("acct", "key-2", 20).error().code, ErrorCode::unavailable);
  // A mutation may not take the change's update id: the file could not be read back.
  EXPECT_EQ(journal.insert("acct", "key-1", submit(first->update_id), Usd(), {}).error(), kInvalid);
  // Still pending as unknown.
  ASSERT_TRUE(journal.finish_settings(OperationPhase::unknown, std::nullopt));
  EXPECT_EQ(begin("acct", "key-1", 30).error().code, ErrorCode::unavailable);
  // A receipt of another request could not be read back.
  EXPECT_EQ(journal.finish_settings(OperationPhase::confirmed,
                                    MakerSettingsAck{first->update_id + 1, {20, 0}}).error(),
            kInvalid);
  ASSERT_TRUE(journal.finish_settings(OperationPhase::confirmed,
                                      MakerSettingsAck{first->update_id, {20, 0}}));
  auto second = begin("acct", "key-1", 30);
  ASSERT_TRUE(second);
  EXPECT_GT(second->update_id, first->update_id);
  EXPECT_EQ(open().content().settings_update->request, *second);
  // The new change replaces the settled one completely; the receipt for 20 must not appear to
  // belong to the request for 30.
  EXPECT_EQ(open().content().settings_update->receipt, std::nullopt);

  // Outside 1 to 100: refused, and the drawn number is used up.
  ASSERT_TRUE(journal.finish_settings(OperationPhase::failed, std::nullopt));
  // The earlier change is settled first because a pending one would answer with a different error.
  // The counter rises by one for each bad value, so the number is drawn before the range is
  // checked and is never handed out again.
  for (std::uint64_t bad : {0u, 101u}) {
    const std::string before = read(counter);
    EXPECT_EQ(begin("acct", "key-1", bad).error(), kInvalid);
    EXPECT_EQ(std::stoull(read(counter)), std::stoull(before) + 1);
  }
  EXPECT_EQ(journal.content().settings_update->request, *second);

  // Nor may a new change take a mutation's update id (a counter set back by hand).
  ASSERT_TRUE(journal.insert("acct", "key-1", submit(900), Usd(), {}));
  // The next draw after 899 is 900, the id of the mutation just inserted. The refusal leaves the
  // previous settings change in place.
  write(counter, "899");
  EXPECT_EQ(begin("acct", "key-1", 30).error(), kInvalid);
  EXPECT_EQ(journal.content().settings_update->request, *second);
}

TEST_F(JournalTest, ReplacedKeyResolution) {
  util::async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  Journal journal = with({});
  const MakerSettings observed{30, 4};
  EXPECT_EQ(journal.resolve_replaced_settings("acct", "key-2", observed).error(), kInvalid);  // none
  ASSERT_TRUE(runtime.block_on(journal.begin_settings(runtime, "acct", "key-1", 30)));
  struct Case {
    std::string account, key;
    MakerSettings observed;
  };
  // Each row departs in one respect from the call accepted below: the same key, an empty key,
  // another account, or a limit under 1. The pending change must survive all four for that call to
  // succeed.
  const Case refused[] = {{"acct", "key-1", observed},
                          {"acct", "", observed},
                          {"other", "key-2", observed},
                          {"acct", "key-2", MakerSettings{0, 0}}};
  for (const auto& c : refused) {
    EXPECT_EQ(journal.resolve_replaced_settings(c.account, c.key, c.observed).error(), kInvalid)
        << c.account << "/" << c.key;
  }
  ASSERT_TRUE(journal.resolve_replaced_settings("acct", "key-2", observed));
  const auto& change = *journal.content().settings_update;
  // The resolution alone ends the pending state; the phase keeps saying in flight because the
  // outcome of the old request is still not known. A second resolution is therefore refused.
  EXPECT_FALSE(change.pending());
  EXPECT_EQ(change.phase, OperationPhase::inFlight);
  EXPECT_EQ(change.resolution->replacement_key_id, "key-2");
  EXPECT_EQ(journal.resolve_replaced_settings("acct", "key-3", observed).error(), kInvalid);
  // A settled phase beside a resolution could not be read back.
  EXPECT_EQ(journal.finish_settings(OperationPhase::confirmed, std::nullopt).error(), kInvalid);
  EXPECT_EQ(open().content().settings_update->phase, OperationPhase::unknown);
  // A resolved change is no longer pending: a new value starts a new change.
  EXPECT_TRUE(runtime.block_on(journal.begin_settings(runtime, "acct", "key-2", 40)));
  // A confirmed change cannot be resolved.
  ASSERT_TRUE(journal.finish_settings(OperationPhase::confirmed, std::nullopt));
  EXPECT_EQ(journal.resolve_replaced_settings("acct", "key-3", observed).error(), kInvalid);
}

TEST_F(JournalTest, CounterTablesNeverFailForGood) {
  Journal journal = with({});
  // The limit of 128 bytes is inclusive.
  EXPECT_TRUE(journal.record_pricing_call(std::string(128, 'k')));
  EXPECT_EQ(journal.record_pricing_call(std::string(129, 'k')).error(), kUnavailable);
  EXPECT_EQ(journal.record_pricing_call("").error(), kUnavailable);
  Saved content;
  // Fills both tables to exactly 500 keys. `persist` goes round the journal object, which has to
  // be opened again before its memory matches the file.
  for (int i = 0; i < 500; ++i) {
    content.pricing_calls["rfq-" + std::to_string(i)] = 1;
    content.capacity_refusals["rfq-" + std::to_string(i)] = 1;
  }
  ASSERT_TRUE(persist(file, content));
  journal = open();
  const std::string before = read(file);
  // The 501st key is simply not counted; nothing is written.
  EXPECT_TRUE(journal.record_pricing_call("rfq-new"));
  EXPECT_TRUE(journal.record_capacity_refusal("rfq-new"));
  EXPECT_EQ(read(file), before);
  EXPECT_FALSE(journal.content().pricing_calls.contains("rfq-new"));
  // Keys already present keep counting.
  EXPECT_TRUE(journal.record_pricing_call("rfq-7"));
  EXPECT_TRUE(journal.record_capacity_refusal("rfq-8"));
  // Both tables started at 1 for every key, so one further call gives 2 even though the table is
  // full.
  EXPECT_EQ(open().content().pricing_calls.at("rfq-7"), 2u);
  EXPECT_EQ(open().content().capacity_refusals.at("rfq-8"), 2u);
  EXPECT_EQ(open().content().pricing_calls.size(), 500u);
}

TEST_F(JournalTest, AFailedWriteChangesNeitherDiskNorMemory) {
  Journal journal = with({entry(submit(7), OperationPhase::unknown)});
  const std::string before = read(file);
  const Saved content = journal.content();
  // In a child whose files may not grow beyond 64 bytes, every write fails.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has its own copy of the journal, so it must check memory itself and report through
  // its exit status. It leaves by `_exit`, which skips the destructors and exit handlers, so the
  // temporary directory is still there for the parent to examine.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write past the limit fails with an error instead of ending the
    // process. The limit applies to the child alone.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool ok = journal.finish(0, OperationPhase::confirmed, nullptr).error() == kUnavailable &&
              journal.record_pricing_call("rfq-7").error() == kUnavailable &&
              journal.insert("acct", "key-1", submit(8), Usd(), {}).error() == kUnavailable &&
              journal.content() == content;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(file), before);
  // A failed write also has to remove its temporary file, or repeated failures would fill the
  // folder.
  for (const auto& item : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".tmp")) << item.path();
  }
}

TEST_F(JournalTest, ContentOverEightMebibytesIsNotWritten) {
  Journal journal = with({entry(submit(7), OperationPhase::unknown)});
  const std::string before = read(file);
  // The string alone is as long as the limit, so its quotes and the rest of the file take it over.
  // Such a file could be written but not opened again, so it has to be refused before it replaces
  // the old one.
  const auto huge = std::make_shared<const nlohmann::json>(std::string(store::kMaxFileBytes, 'r'));
  EXPECT_EQ(journal.finish(0, OperationPhase::confirmed, huge).error(), kUnavailable);
  EXPECT_EQ(read(file), before);
  EXPECT_EQ(journal.mutations()[0].phase, OperationPhase::unknown);
}

TEST_F(JournalTest, AWriterKilledAtAnyStepLeavesTheOldFileOrTheNewOne) {
  std::vector<Mutation> list;
  // With 199 entries the insert appends, which lets the expected new text be built below by adding
  // one entry at the end.
  for (std::uint64_t i = 0; i < 199; ++i) list.push_back(entry(submit(1000 + i), OperationPhase::confirmed));
  Journal journal = with(list);
  const std::string old_text = read(file);
  Saved next = journal.content();
  next.mutations.push_back(entry(submit(1), OperationPhase::inFlight));
  // The new entry is in flight in this text because it is compared with the file itself, not with
  // a reopened journal.
  const std::string new_text = util::json::to_text(next);
  int old_seen = 0, new_seen = 0;
  const int stops = lane_b_test::for_each_kill_point(
      [&] { (void)journal.insert("acct", "key-1", submit(1), Usd(), {}); },
      [&](int step) {
        const std::string now = read(file);
        ASSERT_TRUE(now == old_text || now == new_text) << "killed at stop " << step;
        (now == old_text ? old_seen : new_seen)++;
        ASSERT_TRUE(Journal::open(file)) << "killed at stop " << step;
        // Puts the old file back so that the next stop starts from the same state, whichever text
        // this one left.
        write(file, old_text);
      });
  // These counts keep the test from passing emptily: the writer must have been stopped at many
  // steps, some before the new file took the old one's place and some after.
  EXPECT_GT(stops, 8);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

TEST_F(JournalTest, RecordOperationReplacesUnsentOnesOfTheSubscription) {
  util::async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  store::Saved saved;
  types::SubscriptionView view;
  view.id = std::string(32, 'b');
  view.version = 4;
  // The operation goes into `saved` in memory; the store path is what leads to the counter file
  // that supplies its key.
  const auto record = [&] {
    return runtime.block_on(record_operation(runtime, saved, view,
                                             types::OperationKind::subscriptionUpsert, store_path));
  };
  ASSERT_TRUE(record());
  ASSERT_EQ(saved.operations.size(), 1u);
  const auto& op = saved.operations[0];
  EXPECT_EQ(op.view.id.size(), 32u);
  EXPECT_EQ(op.view.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No counter file exists yet, and the first number drawn from a missing one is 1.
  EXPECT_EQ(op.view.client_idempotency_key, "1");
  EXPECT_EQ(op.view.resource_id, view.id);
  EXPECT_EQ(op.view.reviewed_version, 4u);
  EXPECT_EQ(op.view.phase, OperationPhase::unsent);
  EXPECT_EQ(op.subscription, std::nullopt);
  // A second one replaces the first: the list does not grow, the key is new.
  ASSERT_TRUE(record());
  ASSERT_EQ(saved.operations.size(), 1u);
  EXPECT_EQ(saved.operations[0].view.client_idempotency_key, "2");

  // The removal of the unsent operation stands when a later step fails.
  const auto counter = fs::path(store_path).replace_extension("counter");
  write(counter, "x");
  EXPECT_EQ(record().error(), kUnavailable);
  // The old unsent operation is dropped before the key is drawn, so the unreadable counter leaves
  // the list empty and not as it was.
  EXPECT_TRUE(saved.operations.empty());
  write(counter, "2");
  ASSERT_TRUE(record());

  // 200 operations that are not unsent ones of this subscription: the record is full.
  auto settled = saved.operations[0];
  // `settled` is a copy because `assign` must not be given a reference to an element of the vector
  // it refills.
  settled.view.phase = OperationPhase::confirmed;
  saved.operations.assign(199, settled);
  saved.operations.push_back(saved.operations[0]);
  saved.operations.back().view.phase = OperationPhase::unsent;  // dropped first, so room remains
  // Of the 200 operations the unsent one is dropped, leaving 199, and the new one brings the list
  // back to 200.
  ASSERT_TRUE(record());
  EXPECT_EQ(saved.operations.size(), 200u);
  saved.operations.back().view.phase = OperationPhase::confirmed;
  // Now nothing is unsent, so nothing is dropped. Unlike the journal, this list does not reuse the
  // place of a settled operation, and the record is refused.
  EXPECT_EQ(record().error(),
            types::MakeError(ErrorCode::capacity,
                             "The saved action record is full. Check exchange status before continuing."));
}

}  // namespace
}  // namespace lane_b::make::journal
