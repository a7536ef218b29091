/*
 * Runs local Make actions synchronously through `Session::execute` on a temporary folder and
 * checks what each one leaves behind: the reply, the cached store in `session.shared().bound`, the
 * store file and the latch epoch. A store reaches a session in two ways here. Some tests plant a
 * `Bound` directly, which skips the file, and others write the file first and let the session read
 * it. A restart is played by a second session created over the same folder. Actions carry the
 * revision they are based on, so a test has to pass the one the store currently holds unless it
 * wants a stale refusal.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "asset_settings/registry.hpp"
#include "fixture.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

using types::ErrorCode;

// A whole minute (60,000 ms times 29,453,333), so an expiry a whole number of minutes away from it
// is one too, as the store's schema needs.
constexpr std::int64_t kNow = 1'767'199'980'000;

// Binary mode keeps the comparison exact to the byte. A file that does not exist reads as an empty
// string, so tests that care about absence ask `exists` instead.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Member order matters: `session` is created from `dir`, so `dir` has to be declared before it,
// and it is then also destroyed after it.
class MakeLocalFrame : public ::testing::Test {
 protected:
  util_test::TempDir dir;
  util::async::Runtime runtime;
  Session session = Session::create(dir.path() / "lane-b-make");
  // The account here has to match the one `run` sends, or the action is refused as
  // `accountChanged`. Tests change this member before a call to alter what the exchange reports.
  Facts facts = [] {
    Facts f = runtime::empty_facts("acct", types::Flavor::real);
    f.server_now = kNow;
    return f;
  }();

  // Sends `input` with the revision it already carries, so a test can pass a stale one on purpose.
  // The null last argument means no agent control, hence no pool to keep in line.
  std::expected<types::MakeSnapshot, types::MakeError> run(types::Input input,
                                                           std::string account = "acct") {
    return runtime.block_on(
        session.execute(runtime, types::Request{std::move(account), std::move(input)}, facts,
                        nullptr));
  }
  // Gives the location for the default account only; asking for it creates nothing, so a test can
  // still check that no file was written.
  std::filesystem::path store_path() {
    return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct");
  }
  // An offer the store's schema keeps: a whole-minute expiry and a breakpoint row. Its window ends
  // ten minutes before `expiry`.
  static exchange::custom::Offer routed(const std::string& rfq_id,
                                        std::int64_t expiry = kNow + 3'600'000) {
    return fixture::routed(rfq_id, expiry);
  }
};

// Both limits are tested on their two sides: 128 characters of account pass and 129 do not, 65,536
// bytes of input text are within bounds and 65,537 are not.
TEST_F(MakeLocalFrame, AccountAndInputBounds) {
  // The facts follow the account being sent, so that the length alone decides the outcome. In the
  // last call the lengths are no issue for "other", which simply differs from the facts.
  facts.account_id = std::string(128, 'a');
  EXPECT_TRUE(run(types::Snapshot{}, std::string(128, 'a')));
  facts.account_id = std::string(129, 'a');
  EXPECT_EQ(run(types::Snapshot{}, std::string(129, 'a')).error().code, ErrorCode::invalidInput);
  EXPECT_EQ(run(types::Snapshot{}, "other").error(),
            types::MakeError(ErrorCode::accountChanged, types::sentence::kAccountChanged));

  facts.account_id = "acct";
  types::ValidatePolicy policy;
  // The bound is on the whole serialized action, not on the policy text, so the size of the action
  // with an empty policy is measured first. Each 'x' needs no escaping and adds one byte: had the
  // empty action taken 100 bytes, 65,436 of them would fill it up.
  const std::size_t bare = types::to_text(types::Input{policy}).size();
  policy.json = std::string(65'536 - bare, 'x');
  ASSERT_EQ(types::to_text(types::Input{policy}).size(), 65'536u);
  EXPECT_NE(run(policy).error().code, ErrorCode::invalidInput);
  // One byte more makes 65,537.
  policy.json.push_back('x');
  EXPECT_EQ(run(policy).error().code, ErrorCode::invalidInput);
}

// A snapshot is a read that may still write: it takes offers from the facts into the inbox, and
// that change is saved under a higher revision.
TEST_F(MakeLocalFrame, SnapshotAdmitsAndSavesUnderANewRevision) {
  const auto first = run(types::Snapshot{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(store_path()));  // nothing changed, nothing written

  facts.offers = {routed("r1")};
  const auto admitted = run(types::Snapshot{});
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_GT(admitted->revision, first->revision);
  ASSERT_EQ(admitted->inbox.size(), 1u);
  // A new session over the same folder reads the same store, as a restart: open items restored.
  const Session again = Session::create(dir.path() / "lane-b-make");
  // The facts still list r1, so this also shows that an offer already in the inbox is not taken in
  // a second time.
  const auto reread = runtime.block_on(
      again.execute(runtime, types::Request{"acct", types::Snapshot{}}, facts, nullptr));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->inbox.size(), 1u);
  EXPECT_EQ(reread->inbox[0].status, types::InboxStatus::restored);
  // The token and the offer survive the restart unchanged; the status alone tells that the item
  // came from the file.
  EXPECT_EQ(reread->inbox[0].request_token, admitted->inbox[0].request_token);
  EXPECT_EQ(reread->inbox[0].offer, admitted->inbox[0].offer);
}

// Two kinds of refusal are checked against the same saved store: a wrong revision, and an action
// that is current but cannot be carried out.
TEST_F(MakeLocalFrame, StaleRevisionsAndRefusalsWriteNothing) {
  facts.offers = {routed("r1")};
  const auto shown = run(types::Snapshot{});
  ASSERT_TRUE(shown);
  // Admitting r1 has just written the file, so there are real bytes to compare with.
  const std::string before = read_bytes(store_path());
  // A copy, since a reference into the bound store would follow a change and the comparison below
  // would prove nothing.
  const store::Saved cached = session.shared().bound->saved;
  // A revision ahead of the store is as stale as one behind it, so the check is for equality.
  // Admission has raised the revision above 0, so subtracting 1 cannot wrap around.
  for (const std::uint64_t revision : {shown->revision - 1, shown->revision + 1}) {
    EXPECT_EQ(run(types::Reset{revision}).error(),
              types::MakeError(ErrorCode::staleRevision, types::sentence::kStaleAction));
  }
  // Carries the right revision and so gets past the stale check; r1 was merely received and has no
  // quote to withdraw.
  EXPECT_EQ(run(types::Withdraw{shown->revision, "r1"}).error().code, ErrorCode::unavailable);
  EXPECT_EQ(read_bytes(store_path()), before);
  EXPECT_EQ(session.shared().bound->saved, cached);
}

// An operation whose outcome is open (`unknown` or `inFlight`) blocks the reset, because dropping
// its record would lose track of something that may have reached the exchange. `failed` and
// `unsent` are settled and go with the reset.
TEST_F(MakeLocalFrame, ResetRefusedWhileAnOperationIsUncertain) {
  for (const auto phase : {types::OperationPhase::unknown, types::OperationPhase::inFlight,
                           types::OperationPhase::failed, types::OperationPhase::unsent}) {
    store::Saved saved;
    saved.configuration_revision = 0;
    store::Operation operation;
    operation.view.phase = phase;
    saved.operations.push_back(operation);
    // Planting the store anew in each round discards what the previous reset left, and its
    // revision 0 is the one `Reset{0}` is based on.
    session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
    const auto reset = run(types::Reset{0});
    const bool uncertain =
        phase == types::OperationPhase::unknown || phase == types::OperationPhase::inFlight;
    if (uncertain) {
      ASSERT_FALSE(reset);
      EXPECT_EQ(reset.error().message, types::sentence::kUncertainBeforeReset);
      continue;
    }
    ASSERT_TRUE(reset) << reset.error().message;
    // The settled operation is dropped from the record too, not just tolerated.
    EXPECT_TRUE(reset->operations.empty());
    EXPECT_EQ(reset->notice,
              "Local Make settings reset. Nothing was withdrawn or changed on the exchange.");
  }
}

// An unreadable file is shown as a default store at revision 0 and stays on disk as it is. Other
// changes are refused until a reset replaces it.
TEST_F(MakeLocalFrame, ACorruptStoreShowsTheDefaultUntilReset) {
  std::filesystem::create_directories(store_path().parent_path());
  // The temporary stream closes at the end of the statement, which flushes the text before the
  // session reads the file.
  std::ofstream(store_path()) << "{not json";
  const auto shown = run(types::Snapshot{});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->corrupt_store);
  EXPECT_EQ(shown->notice, types::sentence::kCorruptStore);
  // Showing the default must not save it, or the original text would be lost before the user chose
  // to reset.
  EXPECT_EQ(read_bytes(store_path()), "{not json");
  // Revision 0 matches the default being shown, so this is refused for the corrupt store and not
  // as stale.
  EXPECT_EQ(run(types::SetGlobalMode{0, types::HandlingMode::automatic}).error().code,
            ErrorCode::corruptStore);

  const std::uint64_t epoch = session.epoch();
  const auto reset = run(types::Reset{0});
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_FALSE(reset->corrupt_store);
  // The replacement gets a revision above the 0 shown before, so an action still based on the
  // corrupt view is stale from here on.
  EXPECT_GT(reset->revision, 0u);
  // Resetting an unreadable store latches once, so that the lane syncs with the exchange again.
  EXPECT_EQ(session.epoch(), epoch + 1);
  EXPECT_TRUE(store::load(store_path()));
}

// Follows the epoch from 1: the failed save latches and makes it 2, the failed save at
// configuration revision 0 leaves it at 2, and the successful reset makes it 3. Were the store
// written first, the failure would return before the latch and the first check would still see 1.
TEST_F(MakeLocalFrame, AConfigurationChangeLatchesBeforeTheStoreIsWritten) {
  store::Saved saved;
  saved.revision = 6;
  saved.configuration_revision = 5;
  // A folder with something in it stands where the store goes: the save cannot replace it.
  std::filesystem::create_directories(store_path() / "in-the-way");
  session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
  const auto failed = run(types::Reset{6});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::storageUnavailable);
  EXPECT_EQ(session.epoch(), 2u);  // latched, although the file could not be replaced
  // A failed save leaves the cached store as it was, so cache and disk do not drift apart and the
  // same action can be sent again at revision 6.
  EXPECT_EQ(session.shared().bound->saved, saved);
  EXPECT_TRUE(std::filesystem::is_directory(store_path()));

  // At configuration revision 0 the same failed save latches nothing.
  saved.configuration_revision = 0;
  session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
  EXPECT_FALSE(run(types::Reset{6}));
  EXPECT_EQ(session.epoch(), 2u);

  // With the way clear the reset is saved, once more behind a latch.
  std::filesystem::remove_all(store_path());
  // Back to a configured store, because revision 0 from the step above would not latch.
  saved.configuration_revision = 5;
  session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
  const auto reset = run(types::Reset{6});
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(session.epoch(), 3u);
  // The reset starts the configuration over at 0, while the store's own revision moves on and is
  // the one found in the file.
  EXPECT_EQ(reset->configuration_revision, 0u);
  EXPECT_EQ(store::load(store_path())->revision, reset->revision);
}

// Asset settings live in a file of their own beside the Make store. When that file cannot be read,
// even a snapshot is refused, and the refusal latches once, taking the epoch from 1 to 2.
TEST_F(MakeLocalFrame, UnreadableAssetSettingsLatchAndWriteNothing) {
  const auto registry = std::make_shared<asset_settings::Registry>(dir.path(), "real");
  const auto file = registry->path("acct").value();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{not json";
  session.with_asset_settings(registry);
  // In a working session this offer would be admitted and saved, so the absent Make folder below
  // shows that the refusal came before any store was touched.
  facts.offers = {routed("r1")};
  const auto refused = run(types::Snapshot{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            types::MakeError(ErrorCode::corruptStore,
                             "Saved asset settings could not be read. Both quoting lanes remain "
                             "blocked; original files are unchanged."));
  EXPECT_EQ(session.epoch(), 2u);
  EXPECT_EQ(read_bytes(file), "{not json");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lane-b-make"));
  // No store is bound either, so the next action cannot run on a half-prepared session.
  EXPECT_FALSE(session.shared().bound);
}

// Fills settings, a subscription, an operation and two inbox items, then compares whole stores, so
// that a field lost on the way to the file or back shows up as a difference.
TEST_F(MakeLocalFrame, ANewSessionOverTheSameFolderReadsTheSameStore) {
  store::Saved saved;
  saved.configuration_revision = 1;
  // Equal to the configuration revision, which marks the current configuration as reviewed.
  saved.reviewed_configuration = 1;
  saved.limits_chosen = true;
  saved.settings = util::json::decode_text<types::MakeSettings>(fixture::kSettings).value();
  saved.settings.concurrency = 7;
  const std::string subscription_id(32, 'c');
  types::SubscriptionView subscription;
  subscription.id = subscription_id;
  subscription.version = 2;
  subscription.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  subscription.desired_enabled = true;
  saved.subscriptions.emplace(subscription_id, subscription);
  store::Operation operation;
  operation.view = types::OperationView{std::string(32, 'd'), "17",
                                        types::OperationKind::subscriptionUpsert, subscription_id,
                                        2, types::OperationPhase::confirmed};
  saved.operations.push_back(operation);
  types::InboxItem declined;
  declined.rfq_id = "r1";
  declined.offer = routed("r1");
  declined.status = types::InboxStatus::declined;
  declined.seen_count = 1;
  saved.inbox.emplace("r1", declined);
  // Its window ends now: the snapshot closes it, which is the change that gets saved.
  types::InboxItem lapsing = declined;
  lapsing.rfq_id = "r2";
  // The window ends ten minutes before expiry, so an expiry of `kNow` plus 600,000 ms puts its end
  // exactly at `kNow`: an end reached counts as ended.
  lapsing.offer = routed("r2", kNow + 600'000);
  lapsing.status = types::InboxStatus::received;
  saved.inbox.emplace("r2", lapsing);
  ASSERT_TRUE(runtime.block_on(store::save_new_revision(runtime, store_path(), saved)));

  const auto first = run(types::Snapshot{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->corrupt_store);
  EXPECT_GT(first->revision, saved.revision);
  // The second item is r2, now closed by the snapshot; r1 was finished from the start.
  EXPECT_EQ(first->inbox.at(1).status, types::InboxStatus::closed);

  const Session again = Session::create(dir.path() / "lane-b-make");
  const auto reread = runtime.block_on(
      again.execute(runtime, types::Request{"acct", types::Snapshot{}}, facts, nullptr));
  ASSERT_TRUE(reread) << reread.error().message;
  // Equality holds down to the revision because both items are finished by now. An open item would
  // come back as `restored` and make the replies differ.
  EXPECT_EQ(*reread, *first);
  EXPECT_EQ(again.shared().bound->saved, session.shared().bound->saved);
}

// Decision 1 through the snapshot action: a full inbox makes room from finished items or skips
// the new offer with a notice, and a changed offer is skipped beside a new one; neither stops the
// reply.
TEST_F(MakeLocalFrame, AFullInboxOrAChangedOfferNeverStopsTheSnapshot) {
  // `count` items a000, a001 …: open ones with their windows ahead, finished ones with their
  // windows ended, a250's first of all.
  const auto held = [](int count, types::InboxStatus status) {
    store::Saved saved;
    // Whatever is neither closed nor declined counts as open and gets a window that is still
    // ahead.
    const bool open = status != types::InboxStatus::closed && status != types::InboxStatus::declined;
    for (int i = 0; i < count; ++i) {
      char id[16];
      // Zero padding makes the order of the ids match the order of the numbers, up to a499.
      std::snprintf(id, sizeof id, "a%03d", i);
      types::InboxItem item;
      item.rfq_id = id;
      // For finished items the expiry lies one minute back, so the window ended eleven minutes
      // ago; a250 expired two minutes back and its window ended twelve minutes ago. That makes
      // a250 the first to go, and the other 499 tie.
      item.offer = routed(id, open ? kNow + 3'600'000 : kNow - (i == 250 ? 120'000 : 60'000));
      item.status = status;
      item.seen_count = 1;
      saved.inbox.emplace(id, item);
    }
    return saved;
  };
  types::MakeQuote withdrawn;
  withdrawn.quote_id = "q1";
  withdrawn.version = 1;
  withdrawn.status = "withdrawn";
  withdrawn.valid_until = kNow + 60'000;
  // Its validity ended a minute ago, so the pending acceptance is what keeps the item in the
  // inbox.
  types::MakeQuote accepted = withdrawn;
  accepted.status = "live";
  accepted.valid_until = kNow - 60'000;
  accepted.accepted_pending = true;

  using Change = std::function<void(store::Saved&, Facts&)>;
  const Change none = [](store::Saved&, Facts&) {};
  // One row: the held items, an optional change to store and facts, and the expected outcome.
  // `removed` names the one item that has to give way, and `notice` the sentence the reply has to
  // carry.
  struct Case {
    const char* name;
    int count;
    types::InboxStatus status;
    Change change;
    bool restart;  // the store is read from its file by a new session
    bool admitted;
    std::optional<std::string> removed;
    std::optional<std::string_view> notice;
  };
  // A finished item gives way only if its window has ended, the exchange no longer routes its
  // offer and its quote holds no slot. Rows that protect a250 in one of these ways expect a000
  // instead, the lowest id among the tied rest.
  const Case cases[] = {
      {"500 open: the new offer waits", 500, types::InboxStatus::received, none, false, false,
       std::nullopt, types::sentence::kInboxFull},
      {"500 closed: the oldest window end goes", 500, types::InboxStatus::closed, none, false, true,
       "a250", std::nullopt},
      {"500 closed, their windows still open: the new offer waits", 500,
       types::InboxStatus::closed,
       [](store::Saved& s, Facts&) {
         // The default expiry is an hour ahead, so these windows end in fifty minutes and no
         // closed item may be dropped yet.
         for (auto& [id, item] : s.inbox) item.offer = routed(id);
       },
       false, false, std::nullopt, types::sentence::kInboxFull},
      {"the oldest still routed stays", 500, types::InboxStatus::closed,
       [](store::Saved& s, Facts& f) { f.offers.push_back(s.inbox.at("a250").offer); }, false,
       true, "a000", std::nullopt},
      {"the oldest accepted pending stays", 500, types::InboxStatus::declined,
       [&](store::Saved& s, Facts&) { s.inbox.at("a250").quote = accepted; }, false, true, "a000",
       std::nullopt},
      {"after a restart the oldest goes", 500, types::InboxStatus::closed, none, true, true,
       "a250", std::nullopt},
      {"a withdrawn quote holds no slot", 500, types::InboxStatus::closed,
       [&](store::Saved& s, Facts&) { s.inbox.at("a250").quote = withdrawn; }, false, true, "a250",
       std::nullopt},
      {"after a restart it reads as unknown and still valid: it stays", 500,
       types::InboxStatus::closed,
       [&](store::Saved& s, Facts&) { s.inbox.at("a250").quote = withdrawn; }, true, true, "a000",
       std::nullopt},
      {"a changed offer beside a new one", 1, types::InboxStatus::received,
       [](store::Saved& s, Facts& f) {
         // Same RFQ id as the held item but another size. It goes in front of the new offer, so
         // that stopping at the conflict would leave "new" unadmitted and fail the row.
         auto changed = s.inbox.at("a000").offer;
         changed.contract.structure.size = "0.5";
         f.offers.insert(f.offers.begin(), changed);
       },
       false, true, std::nullopt, types::sentence::kConflictingOffer},
  };
  int row = 0;
  for (const auto& c : cases) {
    // A folder for each row keeps a file saved by one from being read by the next.
    const auto base = dir.path() / ("row-" + std::to_string(row++));
    const Session fresh = Session::create(base);
    const auto path = store::path(base, types::Flavor::real, "acct");
    store::Saved saved = held(c.count, c.status);
    Facts given = facts;
    given.stopped = false;
    given.offers = {routed("new")};
    c.change(saved, given);
    // Taken after the row's change and before the action, as the reference for what has to
    // survive.
    const store::Saved before = saved;
    // Through the file, the session restores items and their quotes as a restart does. The other
    // branch plants the store as live state and leaves no file, so a file found later was written
    // by the action itself.
    if (c.restart) {
      ASSERT_TRUE(runtime.block_on(store::save_new_revision(runtime, path, saved))) << c.name;
    } else {
      fresh.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
    }

    const auto reply = runtime.block_on(
        fresh.execute(runtime, types::Request{"acct", types::Snapshot{}}, given, nullptr));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    std::set<std::string> shown;
    for (const auto& item : reply->inbox) shown.insert(item.rfq_id);
    EXPECT_EQ(shown.contains("new"), c.admitted) << c.name;
    // Full rows stay at 500 whether the new offer replaced an item or had to wait; the single-item
    // row grows to two.
    EXPECT_EQ(shown.size(), c.count == 500 ? 500u : 2u) << c.name;
    if (c.removed) {
      EXPECT_FALSE(shown.contains(*c.removed)) << c.name;
      // Room is made for one offer by dropping one item, so the other 499 all have to be there
      // still.
      for (const auto& [id, item] : before.inbox) {
        if (id != *c.removed) {
          EXPECT_TRUE(shown.contains(id)) << c.name << " " << id;
        }
      }
    }
    EXPECT_EQ(reply->notice, c.notice ? std::optional<std::string>(*c.notice) : std::nullopt)
        << c.name;
    if (!std::filesystem::exists(path)) {
      // Nothing changed (every item finished, no offer admitted): nothing was written.
      EXPECT_FALSE(c.admitted) << c.name;
      EXPECT_EQ(reply->revision, 0u) << c.name;
      continue;
    }
    // What the reply shows is what was saved.
    const auto on_disk = store::load(path);
    ASSERT_TRUE(on_disk) << c.name;
    EXPECT_EQ(on_disk->revision, reply->revision) << c.name;
    EXPECT_EQ(on_disk->inbox.size(), shown.size()) << c.name;
    EXPECT_EQ(on_disk->inbox.contains("new"), c.admitted) << c.name;
    // The conflicting offer is skipped, not merged: the item keeps the terms it was first admitted
    // with.
    if (c.notice == types::sentence::kConflictingOffer) {
      EXPECT_EQ(on_disk->inbox.at("a000").offer, before.inbox.at("a000").offer) << c.name;
    }
  }
}

}  // namespace
}  // namespace lane_b::make
