/*
 * Exercises the file that holds Make's saved record: where it lies, the exact text save() writes,
 * what load() repairs or refuses, and what remains when a write is cut short. The Store fixture
 * gives each test a temporary directory; saved_text() writes a record and returns its bytes, and
 * load_text() plants bytes and loads them. Many tests start from sample(), change one thing and
 * compare. Loading repairs the record in memory without touching the file, so text on disk and
 * loaded value are checked separately.
 */
#include "lane_b/make/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "agent/rfq/policy/program.hpp"
#include "fixture.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/support/kill_points.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"
#include "lane_b/support/files.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::store {
namespace {

namespace fs = std::filesystem;
using lane_b_test::read;
using lane_b_test::replaced;
using lane_b_test::write;
using types::ErrorCode;

// Ids are 32 hexadecimal digits. A subscription's id is also its key in the map, and load()
// refuses a record in which the two differ.
const std::string kSubscriptionId = "0123456789abcdef0123456789abcdef";
const std::string kOperationId = "fedcba9876543210fedcba9876543210";
constexpr std::int64_t kT = 1767224400000;
// What a default policy state looks like when written. The member is written even when no policy
// was ever set, so this text is expected wherever a default policy is saved.
const std::string kEmptyPolicy = R"({"active":null,"draft":null,"grant":null,"audit":[]})";

// A policy state with one of everything: revision 1 active (the example policy) with a
// recalibration envelope on it, and revision 2 (the digital edge at 0.02) awaiting review.
agent::rfq::policy::state::State policy_state() {
  namespace policy = agent::rfq::policy;
  // The order of calls matters: revision 1 has to be staged before it can be applied, and the
  // envelope is anchored to policy version 1, so it follows the apply. A failed step marks the
  // calling test as failed but the state is still returned.
  policy::state::State state;
  policy::Program program = policy::format_example();
  EXPECT_TRUE(state.stage(policy::to_compact(program), 1, kT));
  EXPECT_TRUE(state.apply(1, kT + 10));
  EXPECT_TRUE(state.set_bounds(
      R"({"version":"recalibration/v1","anchorPolicyVersion":1,"enabled":true,"minIntervalMs":60000,)"
      R"("maxUpdatesPerHour":2,"parameters":[{"path":"edge/digital","minimum":"0","maximum":"0.05",)"
      R"("maxStep":"0.01"}]})"));
  // Revision 1 was handed over as text, so changing the local program now affects only the second
  // revision. After this the active and the draft program differ in the edge of their first rule.
  program.rules[0].net_edge = "0.02";
  EXPECT_TRUE(state.stage(policy::to_compact(program), 2, kT + 20));
  return state;
}

// An offer that the exchange's schema accepts: one BTC digital with its breakpoints.
exchange::custom::Offer valid_offer() {
  // The fixture's offer has an empty breakpoints list, which is replaced by prices for BTCUSDT.
  // load() checks saved offers, so sample() needs one that passes or each test built on it would
  // be refused.
  const std::string text = replaced(
      fixture::offer_text(1'767'225'600'000, "[" + fixture::kBtc + "]", "[" + fixture::kDigital + "]"),
      R"("breakpoints":[])", R"("breakpoints":[{"asset":"BTCUSDT","prices":["0","100000"]}])");
  return util::json::decode_text<exchange::custom::Offer>(text).value();
}

// A record with one of everything: a published subscription, a live inbox item, an operation
// left in flight and a policy.
Saved sample() {
  // The values are chosen so that a restart repair shows: live, confirmed and in-flight states, a
  // token and a selection are present to be reset. The configuration revision, 10, stays below the
  // revision, 12, as load() demands.
  Saved saved;
  saved.revision = 12;
  saved.configuration_revision = 10;
  saved.limits_chosen = true;
  saved.policy = policy_state();
  types::SubscriptionView view;
  view.id = kSubscriptionId;
  view.server_id = "srv-1";
  view.version = 3;
  view.reviewed = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  view.desired_enabled = true;
  view.remote_state = types::RemoteState::confirmed;
  saved.subscriptions[view.id] = view;
  types::InboxItem item;
  item.rfq_id = "rfq-1";
  item.offer = valid_offer();
  item.request_token = "token";
  item.status = types::InboxStatus::live;
  item.matching_subscription_ids = {kSubscriptionId};
  item.selected_subscription_id = kSubscriptionId;
  item.mode = types::HandlingMode::approveQuotes;
  item.mode_choice_required = true;
  types::MakeQuote quote;
  quote.quote_id = "q-1";
  quote.version = 1;
  quote.status = "live";
  item.quote = quote;
  // The repeated spaces are deliberate: loading folds them to single ones, giving "Priced by the
  // agent".
  item.reason = "Priced   by the   agent";
  saved.inbox[item.rfq_id] = item;
  Operation operation;
  operation.view = {kOperationId, "7", types::OperationKind::subscriptionUpsert, kSubscriptionId,
                    3, types::OperationPhase::inFlight};
  operation.subscription = view.reviewed;
  saved.operations.push_back(operation);
  // Keyed by the server's id, "srv-1", and not by the local subscription id.
  saved.server_subscription_versions["srv-1"] = 4;
  return saved;
}

struct Store : ::testing::Test {
  util_test::TempDir dir;
  // The two folders above the file do not exist at the start, which lets a test see whether load()
  // or save() creates them.
  fs::path file = dir.path() / "lane-b-make" / "real" / "stem.json";

  std::string saved_text(const Saved& saved) {
    EXPECT_TRUE(save(file, saved));
    return read(file);
  }
  std::expected<Saved, types::MakeError> load_text(const std::string& text) {
    write(file, text);
    return load(file);
  }
};

// The account id enters the file name only as its SHA-256 digest, so no character of the id can
// change the folder or the form of the name. The flavor picks the folder, which keeps the modes
// apart.
TEST_F(Store, PathIsTheDigestOfTheIdentityInTheModeFolder) {
  EXPECT_EQ(path("/data/lane-b-make", types::Flavor::real, "acct-1"),
            fs::path("/data/lane-b-make/real") / (util::sha256::hex("acct-1") + ".json"));
}

TEST_F(Store, MissingFileGivesTheDefaultRecordAndCreatesNothing) {
  auto saved = load(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, Saved{});
  // Looking for a store must leave no trace: the parent folder is still absent after the load.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // The default record as written: compact, in the table's order, the empty policy state included.
  EXPECT_EQ(saved_text(*saved),
            R"({"settingsDraft":null,"policy":)" + kEmptyPolicy + R"(,"schemaVersion":1,"revision":0,"configurationRevision":0,)"
            R"("settings":{"mode":"approveRequests","limits":{"maxLiveQuotes":10,"allowedAssets":[],)"
            R"("perRfqBps":1000,"aggregateBps":5000,"maxSize":"1","minExpiryMs":900000,)"
            R"("maxExpiryMs":2592000000},"concurrency":20,"calculationMemoryMb":512},)"
            R"("limitsChosen":false,"reviewedConfiguration":null,"activatedConfiguration":null,)"
            R"("subscriptions":{},"inbox":{},"operations":[],"serverSubscriptionVersions":{}})");
  // save() makes the folder with access for its owner alone. The mask limits the comparison to the
  // nine permission bits, so a special bit such as set-group-id does not matter.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Store, LoadingRepairsForARestartAndKeepsThePolicy) {
  const std::string text = saved_text(sample());
  EXPECT_NE(text.find(R"(,"policy":{"active":{"version":1,"program":{"version":"policy/v1",)"),
            std::string::npos);
  // A restart loses track of what the exchange did in the meantime, so claims about it are
  // weakened: confirmed becomes uncertain, in flight becomes unknown, a live inbox item becomes
  // restored. The policy describes no such remote state and must come back unchanged.
  auto loaded = load(file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(read(file), text);  // loading never writes

  const auto& view = loaded->subscriptions.at(kSubscriptionId);
  EXPECT_EQ(view.remote_state, types::RemoteState::uncertain);
  EXPECT_EQ(loaded->operations.at(0).view.phase, types::OperationPhase::unknown);
  const auto& item = loaded->inbox.at("rfq-1");
  EXPECT_EQ(item.status, types::InboxStatus::restored);
  EXPECT_EQ(item.quote->status, "unknown");
  EXPECT_EQ(item.request_token, "");
  // sample() sets the selection and the mode, so these two show clearing; the draft quote and the
  // quote review were empty from the start and must stay so.
  EXPECT_FALSE(item.selected_subscription_id || item.mode || item.draft_quote || item.quote_review);
  EXPECT_FALSE(item.mode_choice_required);
  EXPECT_EQ(item.reason, "Priced by the agent");
  EXPECT_EQ(loaded->policy, sample().policy);
}

TEST_F(Store, APolicyStateIsWrittenAndReadBackByteForByte) {
  // Nothing in this record needs a repair on loading, so the whole text must come back.
  Saved saved;
  saved.revision = 30;
  saved.limits_chosen = true;
  saved.settings.limits.allowed_assets = {"BTCUSDT"};
  saved.policy = policy_state();
  const std::string text = saved_text(saved);
  EXPECT_NE(text.find(R"("policy":)" + util::json::to_text(saved.policy) + R"(,"schemaVersion":1,)"),
            std::string::npos);
  auto loaded = load(file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, saved);
  // Value and text are both compared: equality alone would miss a change in how a value is
  // written, such as another member order.
  EXPECT_EQ(saved_text(*loaded), text);
}

TEST_F(Store, AStoreWrittenBeforeThePolicyHadItsRecordLoadsWithItsSettings) {
  // As the earlier build wrote a store whose user had set limits but never a policy: no `policy`
  // member at all.
  const std::string old_text =
      R"({"settingsDraft":null,"schemaVersion":1,"revision":7,"configurationRevision":5,)"
      R"("settings":{"mode":"automatic","limits":{"maxLiveQuotes":4,"allowedAssets":["BTCUSDT"],)"
      R"("perRfqBps":250,"aggregateBps":2000,"maxSize":"0.5","minExpiryMs":900000,)"
      R"("maxExpiryMs":86400000},"concurrency":3,"calculationMemoryMb":256},)"
      R"("limitsChosen":true,"reviewedConfiguration":5,"activatedConfiguration":5,)"
      R"("subscriptions":{},"inbox":{},"operations":[],"serverSubscriptionVersions":{}})";
  auto loaded = load_text(old_text);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(read(file), old_text);
  // A missing policy member reads as the default state. That leniency covers the whole member
  // only: a policy that is present but lacks its audit is refused in
  // RefusesWhatIsNotAStoreOfThisFormat.
  EXPECT_EQ(loaded->policy, agent::rfq::policy::state::State{});
  EXPECT_EQ(loaded->settings.mode, types::HandlingMode::automatic);
  EXPECT_EQ(loaded->settings.limits.allowed_assets, std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(loaded->settings.limits.max_size, "0.5");
  EXPECT_EQ(loaded->activated_configuration, 5u);
  // Saved by this build, the only change is the empty policy state in its place.
  EXPECT_EQ(saved_text(*loaded), replaced(old_text, R"("settingsDraft":null,)",
                                          R"("settingsDraft":null,"policy":)" + kEmptyPolicy + ","));
}

TEST_F(Store, DeclinedAndClosedItemsKeepTheirStatus) {
  // Declined and closed are final, so the repair that turns a live item into a restored one must
  // pass them by.
  for (auto status : {types::InboxStatus::declined, types::InboxStatus::closed}) {
    Saved saved = sample();
    saved.inbox.at("rfq-1").status = status;
    saved_text(saved);
    EXPECT_EQ(load(file).value().inbox.at("rfq-1").status, status);
  }
}

TEST_F(Store, AFinishedItemKeepsItsModeAndItsQuotesOutcomeThroughARestart) {
  struct Case {
    const char* name;
    types::InboxStatus status;
    std::string quote_status;
    types::InboxStatus loaded_status;
    std::optional<types::HandlingMode> loaded_mode;
    std::string loaded_quote_status;
  };
  using enum types::InboxStatus;
  constexpr auto kMode = types::HandlingMode::approveQuotes;
  // Two rules meet in this table. The mode survives when the item is declined or closed. The
  // quote's status survives when the item is closed and the status is "won" or "lost"; otherwise
  // it becomes "unknown". The last row needs both: "won" is not kept while the item itself is
  // still live.
  const Case cases[] = {
      {"closed, filled", closed, "won", closed, kMode, "won"},
      {"closed, lost", closed, "lost", closed, kMode, "lost"},
      {"closed, quote still saved live", closed, "live", closed, kMode, "unknown"},
      {"closed, quote withdrawn", closed, "withdrawn", closed, kMode, "unknown"},
      {"declined", declined, "live", declined, kMode, "unknown"},
      {"live", live, "live", restored, std::nullopt, "unknown"},
      {"live, outcome saved but not yet closed", live, "won", restored, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved saved = sample();
    auto& item = saved.inbox.at("rfq-1");
    item.status = c.status;
    item.quote->status = c.quote_status;
    saved_text(saved);
    const auto loaded = load(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const auto& back = loaded->inbox.at("rfq-1");
    EXPECT_EQ(back.status, c.loaded_status);
    EXPECT_EQ(back.mode, c.loaded_mode);
    EXPECT_EQ(back.quote->status, c.loaded_quote_status);
    // What only an open item's next projection recomputes goes in every case.
    EXPECT_FALSE(back.selected_subscription_id || back.mode_choice_required);
    EXPECT_EQ(back.request_token, "");
  }
}

TEST_F(Store, OptionalMembersMayBeMissing) {
  std::string text = saved_text(Saved{});
  for (const std::string member :
       {R"("settingsDraft":null,)", R"("reviewedConfiguration":null,)",
        R"("activatedConfiguration":null,)", R"(,"serverSubscriptionVersions":{})"}) {
    // Each member is cut together with one comma so that the rest stays valid JSON. The last
    // member of the record has its comma in front, the others behind.
    text = replaced(text, member, "");
  }
  EXPECT_EQ(load_text(text).value(), Saved{});
}

TEST_F(Store, RefusesWhatIsNotAStoreOfThisFormat) {
  // Each replacement case alters this one text, which loads as it stands, so a refusal is due to
  // the alteration.
  const std::string good = saved_text(sample());
  // These prefixes reach past the member name into the id or the key, so that an edit lands in the
  // operation, the inbox item or the subscription that is meant.
  const std::string operation_head = R"({"view":{"id":")" + kOperationId + R"(")";
  const std::string item_head = R"("inbox":{"rfq-1":)";
  const std::string subscription_entry = "\"" + kSubscriptionId + "\":";
  struct Case {
    std::string name;
    std::string text;
  };
  // Three groups: text that is no JSON or no version 1 record, members that are unknown, repeated
  // or missing, and values that break a rule between or within fields. The repeated ids put a null
  // entry first and the valid one second, so a reader that silently kept the last one would be
  // caught. Revision and draft cases use 13 against the record's revision of 12.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "{"},
      {"schema version 2", replaced(good, R"("schemaVersion":1)", R"("schemaVersion":2)")},
      {"unknown top-level key", replaced(good, R"("limitsChosen")", R"("extra":1,"limitsChosen")")},
      {"unknown operation key", replaced(good, operation_head, R"({"extra":1,"view":{"id":")" + kOperationId + "\"")},
      {"repeated top-level key", replaced(good, R"("limitsChosen":true)", R"("limitsChosen":true,"limitsChosen":true)")},
      {"repeated subscription id",
       replaced(good, subscription_entry, subscription_entry + "null," + subscription_entry)},
      {"repeated RFQ id", replaced(good, item_head, item_head + R"(null,"rfq-1":)")},
      {"repeated version key", replaced(good, R"({"srv-1":4})", R"({"srv-1":4,"srv-1":5})")},
      {"repeated key inside the policy", replaced(good, R"("grant":)", R"("audit":[],"grant":)")},
      {"repeated key inside a policy document",
       replaced(good, R"({"version":"policy/v1",)", R"({"version":"policy/v1","version":"policy/v1",)")},
      {"unknown key in the policy", replaced(good, R"("grant":)", R"("extra":1,"grant":)")},
      {"policy without its audit", replaced(good, R"(,"audit":[)", R"(,"audits":[)")},
      {"missing limitsChosen", replaced(good, R"("limitsChosen":true,)", "")},
      {"configuration revision above revision",
       replaced(good, R"("configurationRevision":10)", R"("configurationRevision":13)")},
      {"revision 2^53", replaced(replaced(good, R"("revision":12)", R"("revision":9007199254740992)"),
                                 R"("configurationRevision":10)", R"("configurationRevision":0)")},
      {"subscription keyed by another id",
       replaced(good, subscription_entry, "\"" + std::string(32, 'a') + "\":")},
      {"inbox item seen zero times", replaced(good, R"("seenCount":1)", R"("seenCount":0)")},
      {"blank description", replaced(good, R"("description":"BTC digitals")", R"("description":" \n ")")},
      {"idempotency key 0", replaced(good, R"("clientIdempotencyKey":"7")", R"("clientIdempotencyKey":"0")")},
      {"invalid limits", replaced(good, R"("maxLiveQuotes":10)", R"("maxLiveQuotes":0)")},
      {"concurrency 51", replaced(good, R"("concurrency":20)", R"("concurrency":51)")},
      {"settings draft newer than the store",
       replaced(good, R"("settingsDraft":null)", R"("settingsDraft":{"revision":13,"settings":)" + fixture::kSettings + "}")},
      {"draft revision without a draft", replaced(good, R"("draftRevision":null)", R"("draftRevision":5)")},
      {"offer the exchange would refuse", replaced(good, R"("size":"1")", R"("size":"-1")")},
      {"operation id not hexadecimal", replaced(good, R"("id":")" + kOperationId, R"("id":"z)" + kOperationId.substr(1))},
  };
  for (const auto& c : cases) {
    auto loaded = load_text(c.text);
    ASSERT_FALSE(loaded) << c.name;
    // Whatever the cause, the caller gets one code and one sentence; the detail of the failure is
    // not passed on.
    EXPECT_EQ(loaded.error(), types::MakeError(ErrorCode::corruptStore,
                                               "Saved Make settings could not be read. Reset to start fresh."))
        << c.name;
  }
  // An id written in upper-case hexadecimal is still its own key.
  std::string upper = kSubscriptionId;
  // The cast to unsigned char is required by std::toupper, whose behaviour is undefined for
  // negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The map key, the view's id and the operation's resourceId change together. Changing the key
  // alone would be refused as a subscription keyed by another id.
  const std::string upper_text =
      replaced(replaced(replaced(good, subscription_entry, "\"" + upper + "\":"),
                        R"("id":")" + kSubscriptionId, R"("id":")" + upper),
               R"("resourceId":")" + kSubscriptionId, R"("resourceId":")" + upper);
  EXPECT_TRUE(load_text(upper_text)) << upper_text;
}

TEST_F(Store, APolicyStateThatFailsItsChecksMakesTheStoreUnreadable) {
  using agent::rfq::policy::state::Audit;
  using agent::rfq::policy::state::State;
  // Each change is made directly on the struct, past the checks of stage() and apply(). The text
  // is well-formed JSON with the right members, so the refusal must come from checking the
  // policy's meaning. For example, an edge of 0.06 lies outside the envelope, whose maximum is
  // 0.05.
  const struct {
    const char* name;
    std::function<void(State&)> change;
  } cases[] = {
      {"active revision outside its envelope",
       [](State& s) { s.active->program.rules[0].net_edge = "0.06"; }},
      {"grant without an active revision", [](State& s) { s.active.reset(); }},
      {"draft that does not compile", [](State& s) { s.draft->program.assets.clear(); }},
      {"active revision number 0", [](State& s) { s.active->version = 0; }},
      {"51 audit entries", [](State& s) { s.audit.resize(51, Audit{1, kT, false}); }},
  };
  for (const auto& c : cases) {
    Saved saved = sample();
    c.change(saved.policy);
    // Serialised and planted by hand instead of going through save(), so the broken record reaches
    // the disk whatever save() would make of it.
    const std::string text = util::json::to_text(saved);
    auto loaded = load_text(text);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), types::MakeError(ErrorCode::corruptStore,
                                               "Saved Make settings could not be read. Reset to start fresh."))
        << c.name;
    // A refused file is left byte for byte as it was; load() neither deletes nor replaces it.
    EXPECT_EQ(read(file), text) << c.name;
  }
}

TEST_F(Store, ReadsAtMostEightMebibytes) {
  const std::string good = saved_text(Saved{});
  // Trailing spaces are legal after a JSON value, so padding changes the size and nothing else. A
  // file of exactly kMaxFileBytes loads, and one byte more is reported as corrupt.
  const std::string exact = good + std::string(kMaxFileBytes - good.size(), ' ');
  EXPECT_TRUE(load_text(exact));
  EXPECT_EQ(load_text(exact + " ").error().code, ErrorCode::corruptStore);
}

TEST_F(Store, AFileThatCannotBeReadIsUnavailableNotCorrupt) {
  // The path exists but cannot be read as a file. The two errors must stay apart because the
  // corrupt one tells the user to reset, which would be wrong advice when the disk is the problem.
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(load(file).error(),
            types::MakeError(ErrorCode::storageUnavailable,
                             "Make settings could not be saved. Nothing was sent to the exchange."));
}

TEST_F(Store, AnOversizedRecordIsNotWritten) {
  const std::string old_text = saved_text(sample());
  Saved big = sample();
  // The reason alone fills the limit, so with the rest of the record around it the text is certain
  // to be too long. The old file must survive the refusal.
  big.inbox.at("rfq-1").reason = std::string(kMaxFileBytes, 'a');
  EXPECT_EQ(save(file, big).error().code, ErrorCode::storageUnavailable);
  EXPECT_EQ(read(file), old_text);
  // A refused save must not leave a partly written temporary file beside the store.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(Store, ANewRevisionComesFromTheCounter) {
  util::async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  ASSERT_TRUE(identity(file));
  // The counter sits next to the store under the same stem. replace_extension() changes the path
  // it is called on, hence the copy of `file`.
  write(fs::path(file).replace_extension("counter"), "41");
  Saved saved = sample();
  ASSERT_TRUE(runtime.block_on(save_new_revision(runtime, file, saved)));
  // The record came in with revision 12 and leaves with 42, one above the counter's 41: the
  // counter decides, not the record. The new number is set in the caller's object as well as in
  // the file.
  EXPECT_EQ(saved.revision, 42u);
  EXPECT_EQ(load(file).value().revision, 42u);
  // A counter that fails writes nothing.
  write(fs::path(file).replace_extension("counter"), "x");
  // Revision 1 differs from the 42 on disk, so a write made in spite of the failed counter would
  // show.
  saved.revision = 1;
  EXPECT_FALSE(runtime.block_on(save_new_revision(runtime, file, saved)));
  EXPECT_EQ(load(file).value().revision, 42u);
}

TEST_F(Store, OperationQueries) {
  Saved saved = sample();
  auto unsent = saved.operations[0];
  unsent.view.phase = types::OperationPhase::unsent;
  auto other = unsent;
  other.view.resource_id = "other";
  // The order is unsent, in flight, another resource, unsent. The list is copied before the
  // assignment replaces the vector, so reading operations[0] here is well defined.
  saved.operations = {unsent, saved.operations[0], other, unsent};
  // An operation counts as open for its resource while in flight; one that is merely unsent, as
  // for "other", does not, and neither does a confirmed one further down.
  EXPECT_TRUE(open_operation(saved, kSubscriptionId));
  EXPECT_FALSE(open_operation(saved, "other"));
  // Both unsent entries of this subscription go, first and last alike. The in-flight one and the
  // other resource's unsent one stay in their order.
  remove_unsent(saved, kSubscriptionId);
  ASSERT_EQ(saved.operations.size(), 2u);
  EXPECT_EQ(saved.operations[0].view.phase, types::OperationPhase::inFlight);
  EXPECT_EQ(saved.operations[1].view.resource_id, "other");
  saved.operations[0].view.phase = types::OperationPhase::confirmed;
  EXPECT_FALSE(open_operation(saved, kSubscriptionId));
}

TEST_F(Store, AWriterKilledAtAnyStepLeavesTheOldFileOrTheNewOne) {
  const std::string old_text = saved_text(sample());
  Saved next = sample();
  // The new record differs from the old in its revision and seen count, so the two texts can be
  // told apart after each stop.
  next.revision = 13;
  next.inbox.at("rfq-1").seen_count = 2;
  const std::string new_text = util::json::to_text(next);
  int killed_before = 0, killed_after = 0;
  // The first callback is the write to be cut short, the second inspects what each stop left
  // behind. The ASSERTs inside leave only the callback, so later stops are still tried.
  const int stops = lane_b_test::for_each_kill_point(
      [&] { (void)save(file, next); },
      [&](int step) {
        const std::string now = read(file);
        ASSERT_TRUE(now == old_text || now == new_text) << "killed at stop " << step;
        (now == old_text ? killed_before : killed_after)++;
        ASSERT_TRUE(load(file)) << "killed at stop " << step;
        // Puts the old file back before the next stop. Without it, one stop that left the new text
        // would make the following ones look finished too.
        write(file, old_text);
      });
  // Guards against an empty pass: there must be several stops, and they must fall on both sides of
  // the moment when the new file takes the old one's place.
  EXPECT_GT(stops, 8);
  EXPECT_GT(killed_before, 0);
  EXPECT_GT(killed_after, 0);
}

}  // namespace
}  // namespace lane_b::make::store
