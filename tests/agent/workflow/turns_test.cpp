/*
 * Exercises the life of a chat turn against a real workflow file in a temporary folder: opened by
 * start_turn or preview, fed by plan_text, closed by finish, and for a preview then carried on by
 * apply. Turns holds the recent turns, while AccountWorkflow holds the saved state, its revision
 * and its error, and a change is refused when the file cannot be written. A staged preview and a
 * withdrawal proposal are both tied to the revision they were made at, so later changes make them
 * stale. The last tests pin the exact JSON given to the interface and to the agent's prompt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/proposal/proposal.hpp"
#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/text.hpp"
#include "agent/workflow/turns.hpp"
#include "asset_settings/registry.hpp"
#include "core/app_snapshot.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace agent::workflow::turns_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::Outcome;

constexpr std::string_view kAccount = "acct-1";
// The preview is validated with this value and apply must be given the same one; 8 instead of 7 is
// refused with kPreviewAgain.
constexpr std::uint64_t kFingerprint = 7;

// Creates the parent folders first, because an ofstream does not. The same helper plants
// unreadable files and, in one test, a plain file where the workflow folder should be.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Only the catalog follows the argument; the sheet always has the one BTCUSDT row. A plan for
// BTCUSDT can therefore name just the values it changes, while one for ETHUSDT has to bring a
// whole row.
core::AppSnapshot market(const std::vector<std::string>& listed) {
  core::AppSnapshot app;
  app.market.catalog_assets = std::vector<assets::AssetInfo>{};
  for (const auto& symbol : listed) app.market.catalog_assets->push_back({symbol, "USDT", std::nullopt});
  app.market.sheets = {exchange::Sheet{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.01, 5, std::nullopt}};
  return app;
}

// Names the edge alone, so size 5 and the six volatilities of 0.5 in the resulting preview come
// from the BTCUSDT row of the sheet.
json edge_proposal(std::string_view symbol = "BTCUSDT", double edge = 0.02) {
  return {{"assets", {{symbol, {{"edge", edge}}}}}, {"reason", "Widen the edge"}};
}

// Gives each test its own folder, a bound workflow without saved state, and an empty turn list.
// dir_ is declared first because the constructor needs its path, and being destroyed last it
// outlives the objects that use the folder.
class TurnsTest : public ::testing::Test {
 protected:
  TurnsTest() {
    flow_.configure(folder());
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(flow_.bind(kAccount));
  }

  fs::path folder() const { return dir_.path() / "agent-workflows" / "real"; }
  fs::path file() const { return folder() / workflow_file_name(kAccount); }

  // BTCUSDT and ETHUSDT listed and allowed, with a size cap of 10.
  void allow_assets() {
    // A fresh workflow has revision 0 and this helper takes it to 1, through set_limits. Previews
    // staged before the call are therefore out of date after it.
    flow_.record_catalog({"BTCUSDT", "ETHUSDT"});
    ASSERT_TRUE(flow_.set_limits(HardLimits{{"BTCUSDT", "ETHUSDT"},
                                            {{"BTCUSDT", 10}, {"ETHUSDT", 10}},
                                            assets::AllowedAssetMode::selected}));
  }

  // Validates against the limits, maker risk and revision that the workflow has at this moment.
  // Call it after the steps that move the revision, or apply will answer that the plan must be
  // previewed again.
  Preview staged(const json& proposal = edge_proposal()) {
    auto parsed = proposal::parse(proposal);
    EXPECT_TRUE(parsed) << parsed.error();
    auto preview = validate_preview_with_profile(
        std::move(*parsed), flow_.resolved_limits().allowed_assets, app_.market,
        flow_.resolved_limits(), kFingerprint, flow_.saved().revision, flow_.saved().maker_risk);
    EXPECT_TRUE(preview) << preview.error();
    return *preview;
  }

  // A preview turn that staged a preview and ended well.
  std::uint64_t ready(const json& proposal = edge_proposal()) {
    const auto id = turns_.preview(flow_, "Tighten BTC");
    EXPECT_TRUE(id) << id.error();
    // The preview has to be staged while the turn is still previewing: finish turns a successful
    // run without one into a failed turn, and a turn that has ended takes no preview.
    EXPECT_TRUE(turns_.set_preview(*id, staged(proposal)));
    turns_.plan_text(*id, "Raise the BTC edge to 0.02.");
    turns_.finish(flow_, {Intent::preview, *id}, Outcome::Success);
    return *id;
  }

  // Runs a whole chat turn with one reply. A withdrawal block in the reply becomes a proposal only
  // when finish ends the turn, so tests that need a token start from here.
  std::uint64_t answered(std::string_view reply) {
    const auto id = turns_.start_turn(flow_, "Anything to withdraw?", false);
    EXPECT_TRUE(id) << id.error();
    turns_.plan_text(*id, reply);
    turns_.finish(flow_, {Intent::chat, *id}, Outcome::Success);
    return *id;
  }

  // The result refers to the entry inside turns_ and is no copy, so it shows later changes to that
  // turn. Look the turn up again after turns have been opened or dropped.
  const ChatTurn& turn(std::uint64_t id) const {
    const auto found = std::ranges::find(turns_.all(), id, &ChatTurn::id);
    EXPECT_NE(found, turns_.all().end());
    return *found;
  }

  util_test::TempDir dir_;
  AccountWorkflow flow_;
  Turns turns_;
  core::AppSnapshot app_ = market({"BTCUSDT", "ETHUSDT"});
};

TEST_F(TurnsTest, ATurnSavesTheUserMessageAndTitlesTheChat) {
  const auto id = turns_.start_turn(flow_, "  Quote BTC tighter\nand watch ETH  ", false);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1U);
  const ChatTurn& opened = turn(1);
  EXPECT_EQ(opened.state, TurnState::replying);
  EXPECT_EQ(opened.kind, TurnKind::conversation);
  EXPECT_EQ(opened.user, "Quote BTC tighter\nand watch ETH");
  EXPECT_TRUE(turns_.running(1));

  // The user's message is on disk as soon as the turn opens, before a reply exists, so a run that
  // dies midway does not lose the question.
  ASSERT_TRUE(read_workflow_file(file()));
  const auto& saved = flow_.saved();
  // The title takes the first line only, while the message keeps both lines, trimmed at the outer
  // ends.
  EXPECT_EQ(saved.conversations.at(0).title, "Quote BTC tighter");
  EXPECT_TRUE(saved.conversations.at(0).started);
  ASSERT_EQ(saved.messages.size(), 1U);
  EXPECT_EQ(saved.messages[0], (ChatMessage{1, 1, MessageRole::user, opened.user, false}));

  // A second message leaves the title alone.
  turns_.finish(flow_, {Intent::chat, 1}, Outcome::Success);
  ASSERT_TRUE(turns_.start_turn(flow_, "Second thought", false));
  EXPECT_EQ(flow_.saved().conversations.at(0).title, "Quote BTC tighter");
}

TEST_F(TurnsTest, BadTextGetsItsSentenceAndChangesNothing) {
  const std::string credential = "Use my api key abc123";
  // 199 groups of five characters plus a last five give exactly 1,000, and one more letter gives
  // 1,001. Short words matter here, because a long unbroken run would be refused as a credential
  // instead of for its length.
  std::string words;  // 1,000 characters
  for (int i = 0; i < 199; ++i) words += "abcd ";
  words += "abcde";
  const std::string long_text = words + "f";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Hello\x1b[31m", "Use 1–1000 characters without terminal controls"},
      {"line\r\nline", "Use 1–1000 characters without terminal controls"},
      {"   ", "Use 1–1000 characters without terminal controls"},
      {long_text, "Use 1–1000 characters without terminal controls"},
      {credential, std::string(kCredentialText)},
  };
  for (const auto& c : cases) {
    const auto refused = turns_.start_turn(flow_, c.text, false);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.want);
  }
  // A refused text leaves no trace: no turn, no used id, no message. The file check also shows
  // that binding alone writes nothing to disk.
  EXPECT_TRUE(turns_.all().empty());
  EXPECT_EQ(turns_.last_turn_id(), 0U);
  EXPECT_TRUE(flow_.saved().messages.empty());
  EXPECT_FALSE(fs::exists(file()));
  const auto longest = turns_.start_turn(flow_, words, false);
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(turn(*longest).user, words);
}

// The final state depends on the kind of turn, the outcome, and what the run left behind. A
// successful chat needs some text and a successful preview needs a staged preview; otherwise the
// turn fails. With no printed text the plan falls back to the preview's reason, and without a
// preview to "Run ended: " plus the outcome.
TEST_F(TurnsTest, TheStateAfterARunFollowsItsOutcome) {
  allow_assets();
  struct Case {
    bool preview;
    bool staged;
    std::string printed;
    Outcome outcome;
    TurnState want;
    std::string plan;
  };
  const Case cases[] = {
      {false, false, "Done.", Outcome::Success, TurnState::answered, "Done."},
      {false, false, "", Outcome::Success, TurnState::failed, "Run ended: Success"},
      {false, false, "Half", Outcome::Timeout, TurnState::failed, "Half"},
      {false, false, "", Outcome::Cancelled, TurnState::cancelled, "Run ended: Cancelled"},
      {false, false, "", Outcome::UsageLimit, TurnState::failed, "Run ended: UsageLimit"},
      {true, true, "Plan.", Outcome::Success, TurnState::ready, "Plan."},
      {true, true, "", Outcome::Success, TurnState::ready, "Widen the edge"},
      {true, false, "Plan.", Outcome::Success, TurnState::failed, "Plan."},
      {true, true, "", Outcome::Authentication, TurnState::failed, "Widen the edge"},
      {true, false, "", Outcome::Cancelled, TurnState::cancelled, "Run ended: Cancelled"},
  };
  for (const auto& c : cases) {
    const auto id = c.preview ? turns_.preview(flow_, "Plan it") : turns_.start_turn(flow_, "Talk", false);
    ASSERT_TRUE(id);
    if (c.staged) {
      ASSERT_TRUE(turns_.set_preview(*id, staged()));
    }
    turns_.plan_text(*id, c.printed);
    // An end for another kind of run leaves the turn running.
    turns_.finish(flow_, {c.preview ? Intent::chat : Intent::preview, *id}, Outcome::Success);
    EXPECT_TRUE(turn(*id).running());
    turns_.finish(flow_, {c.preview ? Intent::preview : Intent::chat, *id}, c.outcome);
    const ChatTurn& ended = turn(*id);
    EXPECT_EQ(ended.state, c.want) << *id;
    EXPECT_EQ(ended.outcome, c.outcome) << *id;
    EXPECT_EQ(ended.plan, c.plan) << *id;
    // The mandate text is built only when a preview turn ends as ready, so a failed or cancelled
    // preview has nothing that could be stored as a mandate.
    EXPECT_EQ(ended.mandate_text.has_value(), c.want == TurnState::ready) << *id;
    // The log receives the final plan even for failed and cancelled turns, fallback sentence
    // included, so the chat reads the same after a reload.
    const ChatMessage& reply = flow_.saved().messages.back();
    EXPECT_EQ(reply, (ChatMessage{1, *id, MessageRole::assistant, c.plan, false})) << *id;
    // A second end, or a late piece, changes nothing.
    turns_.finish(flow_, {c.preview ? Intent::preview : Intent::chat, *id}, Outcome::Failed);
    turns_.plan_text(*id, "late");
    EXPECT_EQ(turn(*id).state, c.want);
    EXPECT_EQ(turn(*id).plan, c.plan);
  }
  // Ids count from 1 in table order, so turn 6 is the first row with a staged preview and a good
  // end.
  EXPECT_EQ(*turn(6).mandate_text, "User instruction: Plan it\nPlan: Plan.");
}

TEST_F(TurnsTest, PiecesAreJoinedByABlankLineAndCutOnASentenceEnd) {
  allow_assets();
  const auto chat = turns_.start_turn(flow_, "Talk", false);
  turns_.plan_text(*chat, "First sentence.");
  // A piece of nothing but white space is skipped and adds no separator; otherwise two blank gaps
  // would stand between the sentences.
  turns_.plan_text(*chat, "   \n");
  turns_.plan_text(*chat, "Second sentence.");
  EXPECT_EQ(turn(*chat).plan, "First sentence.\n\nSecond sentence.");
  turns_.finish(flow_, {Intent::chat, *chat}, Outcome::Success);

  // 5,000 characters of sentences: cut at the last sentence end at or before 4,096.
  const std::string sentence = "Aaaa bbbb cccc dddd. ";  // 21 characters with the space
  std::string reply;
  while (reply.size() < 5'000) reply += sentence;
  const auto long_reply = turns_.start_turn(flow_, "Talk more", false);
  turns_.plan_text(*long_reply, reply);
  const ChatTurn& cut = turn(*long_reply);
  EXPECT_TRUE(cut.plan_truncated);
  // 195 sentences take 4,095 characters, or 4,094 without the final space. A 196th would end at
  // 4,115, past the limit.
  EXPECT_EQ(cut.plan.size(), 195U * 21 - 1);  // 195 sentences without the last space
  EXPECT_TRUE(cut.plan.ends_with("dddd."));
  // Once a plan has been cut, later pieces are ignored, since text added after the gap would read
  // as if it followed on.
  turns_.plan_text(*long_reply, "More after the cut.");
  EXPECT_EQ(turn(*long_reply).plan, cut.plan);
  turns_.finish(flow_, {Intent::chat, *long_reply}, Outcome::Success);
  EXPECT_TRUE(flow_.saved().messages.back().truncated);

  // No sentence end in the second half: cut before the last white space.
  const auto words = turns_.preview(flow_, "Plan it");
  std::string no_stops;
  while (no_stops.size() < 1'000) no_stops += "word ";
  turns_.plan_text(*words, no_stops);
  EXPECT_TRUE(turn(*words).plan_truncated);
  // 900 characters end in a space and lose it; the last word goes, as it may have been cut.
  EXPECT_EQ(turn(*words).plan.size(), 179U * 5 - 1);
  EXPECT_TRUE(turn(*words).plan.ends_with("word"));

  // A preview plan is cut at 900 on its sentence end.
  const auto preview = turns_.preview(flow_, "Plan again");
  turns_.plan_text(*preview, reply);
  // 42 sentences end at 881 characters; a 43rd would end at 902, past the preview limit of 900.
  EXPECT_EQ(turn(*preview).plan.size(), 42U * 21 - 1);
  EXPECT_TRUE(turn(*preview).plan_truncated);
}

TEST_F(TurnsTest, TheLastIdBeforeTheBoundOpensOneMoreTurn) {
  // Ids come from the saved log, so one planted message is enough to bring the counter close to
  // its bound. The state goes to the file and to memory, and rebuild then derives the turns from
  // it.
  Saved near = flow_.saved();
  near.message(ChatMessage{1, kCounterBound - 2, MessageRole::user, "old", false});
  ASSERT_TRUE(flow_.persist(near));
  flow_.adopt(near);
  turns_.rebuild(flow_.saved());
  EXPECT_EQ(turns_.last_turn_id(), kCounterBound - 2);
  const auto last = turns_.start_turn(flow_, "One more", false);
  ASSERT_TRUE(last);
  // The bound itself is never given out as an id: the next one would be equal to it and is
  // refused, without adding a message to the log.
  EXPECT_EQ(*last, kCounterBound - 1);  // 2^53 - 2
  const auto refused = turns_.start_turn(flow_, "And another", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kConversationCapacity);
  EXPECT_EQ(flow_.saved().messages.size(), 2U);
}

TEST_F(TurnsTest, EachChatKeepsItsTenNewestTurns) {
  for (int i = 0; i < 11; ++i) {
    const auto id = turns_.start_turn(flow_, "Message " + std::to_string(i), false);
    ASSERT_TRUE(id);
    turns_.plan_text(*id, "Reply");
    turns_.finish(flow_, {Intent::chat, *id}, Outcome::Success);
  }
  // The limit of ten applies to the turns kept in memory. The log still holds the question and the
  // reply of the eleven turns, 22 messages, starting with turn 1.
  ASSERT_EQ(turns_.all().size(), 10U);
  EXPECT_EQ(turns_.all().front().id, 2U);
  EXPECT_EQ(flow_.saved().messages.size(), 22U);
  EXPECT_EQ(flow_.saved().messages.front().turn_id, 1U);
}

TEST_F(TurnsTest, BindingRebuildsTheTurnsFromTheLog) {
  Saved log = flow_.saved();
  log.conversations.push_back(Conversation{std::nullopt, 2, "Other", std::nullopt, std::nullopt, true});
  log.next_conversation_id = 3;
  for (std::uint64_t id = 1; id <= 14; ++id) {
    // Turn 7 gets a reply but no question, and turn 12 is the only one whose reply is marked as
    // cut, so each special case can be told apart after the rebuild.
    if (id != 7) log.message(ChatMessage{1, id, MessageRole::user, "Q" + std::to_string(id), false});
    log.message(ChatMessage{1, id, MessageRole::assistant, "A" + std::to_string(id), id == 12});
  }
  log.message(ChatMessage{2, 15, MessageRole::user, "Elsewhere", false});
  // Only the file is written here; a second workflow then binds to the same folder and has to read
  // the state back from disk.
  ASSERT_TRUE(flow_.persist(log));

  AccountWorkflow reloaded;
  reloaded.configure(folder());
  ASSERT_TRUE(reloaded.bind(kAccount));
  Turns rebuilt;
  rebuilt.rebuild(reloaded.saved());
  EXPECT_EQ(rebuilt.last_turn_id(), 15U);
  std::vector<std::uint64_t> ids;
  for (const auto& t : rebuilt.all()) {
    ids.push_back(t.id);
    EXPECT_EQ(t.state, TurnState::restored);
    EXPECT_FALSE(t.running());
  }
  // Turn 7 lost its question; chat 1 keeps its ten newest of the thirteen left.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}));
  const ChatTurn& twelve = *std::ranges::find(rebuilt.all(), 12U, &ChatTurn::id);
  EXPECT_EQ(twelve.user, "Q12");
  EXPECT_EQ(twelve.plan, "A12");
  EXPECT_TRUE(twelve.plan_truncated);
  // A question without a reply comes back with an empty plan and as restored, not as running,
  // because no run is left to end it.
  EXPECT_EQ(std::ranges::find(rebuilt.all(), 15U, &ChatTurn::id)->plan, "");
  EXPECT_FALSE(rebuilt.running(1));

  // A log whose only trace of turn 7 is its reply still moves the next id past it.
  Saved orphan = Saved::fresh();
  orphan.message(ChatMessage{1, 7, MessageRole::assistant, "Answer", false});
  Turns from_orphan;
  from_orphan.rebuild(orphan);
  EXPECT_TRUE(from_orphan.all().empty());
  EXPECT_EQ(from_orphan.last_turn_id(), 7U);
}

TEST_F(TurnsTest, PreviewRepeatsTheLastRequestAndNeedsAllowedAssets) {
  // Neither a message nor allowed assets exist yet, and the answer shows that the missing message
  // is reported first.
  const auto nothing = turns_.preview(flow_, " ");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), kSendMessageFirst);

  ASSERT_TRUE(turns_.start_turn(flow_, "Widen ETH", false));
  // The turn was cancelled without a reply, yet its text still serves as the last request.
  turns_.finish(flow_, {Intent::chat, 1}, Outcome::Cancelled);
  const auto no_assets = turns_.preview(flow_, "");
  ASSERT_FALSE(no_assets);
  EXPECT_EQ(no_assets.error(), kChooseAllowedAssets);

  allow_assets();
  const auto id = turns_.preview(flow_, "\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(turn(*id).user, "Widen ETH");
  EXPECT_EQ(turn(*id).kind, TurnKind::preview);
  EXPECT_EQ(turn(*id).state, TurnState::previewing);

  // Only a previewing turn takes a preview.
  EXPECT_EQ(turns_.set_preview(1, staged()).error(), kPreviewNotActive);
  EXPECT_EQ(turns_.approved(*id).error(), kPreviewUnavailable);
  ASSERT_TRUE(turns_.set_preview(*id, staged()));
  // The argument is the chat's id, not the turn's: turn 1 is plain conversation, and the preview
  // belongs to turn 2 of chat 1. The preview counts as soon as it is staged, before the run has
  // ended.
  EXPECT_TRUE(turns_.has_unapplied_preview(1));
  EXPECT_EQ(turns_.approved(*id)->fingerprint, kFingerprint);
}

TEST_F(TurnsTest, ApplyStoresTheMandateAndRefusesWhatMoved) {
  allow_assets();
  const auto chat = turns_.start_turn(flow_, "Talk", false);
  // A conversation turn has no preview, so there is nothing to apply.
  EXPECT_EQ(turns_.apply(flow_, *chat, kFingerprint, app_).error(), kPreviewFirst);
  turns_.finish(flow_, {Intent::chat, *chat}, Outcome::Cancelled);

  const std::uint64_t id = ready();
  // These refusals leave the turn ready and the workflow unchanged, which is why the same id can
  // be applied further down.
  EXPECT_EQ(turns_.apply(flow_, id, kFingerprint + 1, app_).error(), kPreviewAgain);
  EXPECT_EQ(turns_.apply(flow_, id, kFingerprint, market({"ETHUSDT"})).error(),
            "BTCUSDT is no longer listed in the exchange catalog; prepare a new plan using listed "
            "assets");
  const std::uint64_t revision = flow_.saved().revision;

  const auto version = turns_.apply(flow_, id, kFingerprint, app_);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, 1U);
  EXPECT_EQ(turn(id).state, TurnState::applying);
  EXPECT_EQ(turn(id).applied_version, 1U);
  EXPECT_FALSE(turns_.has_unapplied_preview(1));
  // The stored text is the one joined when the preview ended, from the user's request and the
  // printed plan. It becomes both the current mandate and the first entry of the version list.
  const Mandate want{1, "User instruction: Tighten BTC\nPlan: Raise the BTC edge to 0.02."};
  EXPECT_EQ(flow_.saved().mandate, want);
  EXPECT_EQ(flow_.saved().mandate_versions, std::vector<Mandate>{want});
  EXPECT_EQ(flow_.saved().revision, revision + 1);
  EXPECT_TRUE(flow_.live_ready());
  // The turn is now applying and no longer ready, so a second press cannot store the same plan as
  // another version.
  EXPECT_EQ(turns_.apply(flow_, id, kFingerprint, app_).error(), kPreviewFirst);

  // A ready preview made before the revision moved must be previewed again.
  const std::uint64_t second = ready();
  // The limits are saved with the same values, yet the revision still moves. Staleness is judged
  // by revision alone, not by comparing contents.
  ASSERT_TRUE(flow_.set_limits(flow_.saved().limits));
  EXPECT_EQ(turns_.apply(flow_, second, kFingerprint, app_).error(), kPreviewAgain);
  EXPECT_EQ(turn(second).state, TurnState::ready);

  // The apply run's end: text is ignored, a failure keeps the new mandate.
  turns_.plan_text(id, "Applying now.");
  const std::size_t messages = flow_.saved().messages.size();
  // The mandate was stored by apply itself, before the run started, so the run's end only sets the
  // turn's state. It adds no message either, since the preview's reply is already in the log.
  turns_.finish(flow_, {Intent::apply, id}, Outcome::Failed);
  EXPECT_EQ(turn(id).state, TurnState::failed);
  EXPECT_EQ(turn(id).plan, "Raise the BTC edge to 0.02.");
  EXPECT_EQ(flow_.saved().mandate, want);
  EXPECT_EQ(turn(id).applied_version, 1U);
  EXPECT_EQ(flow_.saved().messages.size(), messages);
}

TEST_F(TurnsTest, ApplyEndsByOutcomeAndKeepsTheMandateWhenCancelled) {
  allow_assets();
  for (const auto outcome : {Outcome::Success, Outcome::Cancelled}) {
    // Each round makes its own preview, because the apply before it moved the revision and would
    // have made an older one stale.
    const std::uint64_t id = ready();
    const auto version = turns_.apply(flow_, id, kFingerprint, app_);
    ASSERT_TRUE(version);
    turns_.finish(flow_, {Intent::apply, id}, outcome);
    EXPECT_EQ(turn(id).state, outcome == Outcome::Success ? TurnState::applied : TurnState::cancelled);
    EXPECT_EQ(flow_.saved().mandate->version, *version);
  }
}

TEST_F(TurnsTest, FiftyMandateVersionsStayFiftyAndApplyReenablesWithdrawnAssets) {
  allow_assets();
  Saved history = flow_.saved();
  // The history is filled up to its limit, so the next apply must drop the oldest entry: version
  // 51 is added and version 1 goes. The new number follows from the latest version and not from
  // the size of the list, which stays at 50.
  for (std::uint64_t v = 1; v <= 50; ++v) history.mandate_versions.push_back({v, "Mandate " + std::to_string(v)});
  history.mandate = history.mandate_versions.back();
  history.withdrawn_by_you = {"ETHUSDT", "SOLUSDT"};
  ASSERT_TRUE(flow_.persist(history));
  flow_.adopt(history);

  // A plan that leaves only BTCUSDT on the sheet re-enables nothing.
  const std::uint64_t btc = ready();
  ASSERT_EQ(turns_.apply(flow_, btc, kFingerprint, app_), 51U);
  const auto& versions = flow_.saved().mandate_versions;
  ASSERT_EQ(versions.size(), 50U);
  EXPECT_EQ(versions.front().version, 2U);
  EXPECT_EQ(versions.back(), *flow_.saved().mandate);
  // The withdrawal revision moves only when the withdrawn set changes, and this plan did not touch
  // it.
  EXPECT_EQ(flow_.saved().withdrawal_revision, 0U);

  // A plan with an ETHUSDT row takes it out of the withdrawn set.
  const json eth = {{"assets", {{"ETHUSDT", {{"vol", {{"1m", 0.5}, {"5m", 0.5}, {"15m", 0.5}, {"1h", 0.5}, {"4h", 0.5}, {"1d", 0.5}}}, {"edge", 0.01}, {"max_size", 3}}}}},
                    {"reason", "Quote ETH again"}};
  const std::uint64_t revision = flow_.saved().revision;
  const std::uint64_t with_eth = ready(eth);
  ASSERT_EQ(turns_.apply(flow_, with_eth, kFingerprint, app_), 52U);
  // SOLUSDT is not in the plan and stays withdrawn; applying re-enables only the assets it has
  // rows for.
  EXPECT_EQ(flow_.saved().withdrawn_by_you, std::set<std::string>{"SOLUSDT"});
  EXPECT_EQ(flow_.saved().withdrawal_revision, 1U);
  // The new mandate and the changed withdrawn set are one save, so the revision moves by one and
  // not by two.
  EXPECT_EQ(flow_.saved().revision, revision + 1);
  EXPECT_EQ(flow_.saved().mandate_versions.front().version, 3U);
  ASSERT_TRUE(read_workflow_file(file()));
  EXPECT_EQ((*read_workflow_file(file()))->saved, flow_.saved());
}

TEST_F(TurnsTest, ResetKeepsTheWithdrawalsAndStartsAfresh) {
  allow_assets();
  // The withdrawal is made before the preview, because it moves the revision and would make a
  // ready plan stale.
  ASSERT_TRUE(flow_.withdraw_assets({"ETHUSDT"}));
  const std::uint64_t id = ready();
  ASSERT_TRUE(turns_.apply(flow_, id, kFingerprint, app_));
  ASSERT_TRUE(turns_.reset(flow_));
  const Saved& saved = flow_.saved();
  // A reset counts as a change of its own, so the revision is 1 where an unused workflow has 0.
  EXPECT_EQ(saved.revision, 1U);
  EXPECT_EQ(saved.withdrawn_by_you, std::set<std::string>{"ETHUSDT"});
  EXPECT_EQ(saved.withdrawal_revision, 1U);
  // An unused workflow allows each listed asset, but after a reset the mode is selected with an
  // empty list, so nothing is allowed until the user chooses.
  EXPECT_EQ(saved.limits, (HardLimits{{}, {}, assets::AllowedAssetMode::selected}));
  EXPECT_FALSE(saved.mandate);
  EXPECT_TRUE(saved.mandate_versions.empty());
  EXPECT_TRUE(saved.messages.empty());
  ASSERT_EQ(saved.conversations.size(), 1U);
  EXPECT_EQ(saved.conversations[0].title, "New chat");
  EXPECT_EQ(saved.active_conversation_id, 1U);
  EXPECT_EQ(saved.next_conversation_id, 2U);
  EXPECT_EQ(saved.maker_risk, Saved::fresh().maker_risk);
  EXPECT_TRUE(turns_.all().empty());
  EXPECT_EQ((*read_workflow_file(file()))->saved, saved);
  // The apply run's end finds nothing; the next turn goes on counting.
  turns_.finish(flow_, {Intent::apply, id}, Outcome::Success);
  // The id counter survives the reset. If it restarted at 1, the late end of an old run could
  // match a new turn with the same id and close it.
  EXPECT_EQ(*turns_.start_turn(flow_, "Again", false), id + 1);
}

TEST_F(TurnsTest, ResetClearsTheUnreadableFileError) {
  write(file(), "garbage");
  AccountWorkflow broken;
  broken.configure(folder());
  // Binding to an unreadable file succeeds; the trouble is kept as the workflow's error, which
  // then refuses new turns until a reset replaces the file.
  ASSERT_TRUE(broken.bind(kAccount));
  ASSERT_EQ(broken.error(), std::string(kUnreadableWorkflow));
  EXPECT_EQ(turns_.start_turn(broken, "Hello", false).error(), kUnreadableWorkflow);
  ASSERT_TRUE(turns_.reset(broken));
  EXPECT_FALSE(broken.error());
  EXPECT_EQ(broken.saved().revision, 1U);
  EXPECT_TRUE(turns_.start_turn(broken, "Hello", false));
}

TEST_F(TurnsTest, ResetIsRefusedWhileTheAssetSettingsCannotBeRead) {
  auto registry = std::make_shared<asset_settings::Registry>(dir_.path(), "real");
  flow_.configure_asset_settings(registry);
  ASSERT_TRUE(turns_.start_turn(flow_, "Hello", false));
  // The registry's file for this account is spoiled after the turn was opened, so only the reset
  // meets it. The refusal comes before anything is cleared: the saved state and the turn are both
  // still there.
  write(*registry->path(kAccount), "garbage");
  const Saved before = flow_.saved();
  const auto refused = turns_.reset(flow_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), asset_settings::kUnreadable);
  EXPECT_EQ(flow_.saved(), before);
  EXPECT_EQ(turns_.all().size(), 1U);
}

TEST_F(TurnsTest, AFolderThatCannotBeWrittenRefusesChangesAndAFailedReplyPausesTheWorkflow) {
  allow_assets();
  const std::uint64_t plan = ready();
  const auto id = turns_.start_turn(flow_, "Hello", false);
  ASSERT_TRUE(id);
  turns_.plan_text(*id, "Hi there.");
  const Saved before = flow_.saved();
  fs::remove_all(folder());
  // A plain file now stands where the folder should be, so creating the folder fails whatever
  // rights the test runs with.
  write(folder(), "not a folder");

  // Changes are written first and taken into memory only afterwards. A failed write therefore uses
  // up no id, opens no turn, and leaves the plan ready without a version.
  EXPECT_EQ(turns_.start_turn(flow_, "Another", false).error(), kCreateStorage);
  EXPECT_EQ(turns_.last_turn_id(), *id);
  EXPECT_EQ(turns_.all().size(), 2U);
  EXPECT_EQ(turns_.apply(flow_, plan, kFingerprint, app_).error(), kCreateStorage);
  EXPECT_EQ(turn(plan).state, TurnState::ready);
  EXPECT_FALSE(turn(plan).applied_version);
  EXPECT_EQ(flow_.saved(), before);

  // The run is already over, so finish cannot refuse as start_turn does. The turn ends as answered
  // in memory, the log stays without the reply, and the workflow's error records the gap.
  turns_.finish(flow_, {Intent::chat, *id}, Outcome::Success);
  EXPECT_EQ(turn(*id).state, TurnState::answered);
  EXPECT_EQ(flow_.error(), std::string(kHistoryNotSaved));
  EXPECT_EQ(flow_.saved(), before);

  // The error now blocks every turn; the reset still answers with the write's sentence.
  EXPECT_EQ(turns_.start_turn(flow_, "Again", false).error(), kHistoryNotSaved);
  EXPECT_EQ(turns_.preview(flow_, "Again").error(), kHistoryNotSaved);
  EXPECT_EQ(turns_.apply(flow_, plan, kFingerprint, app_).error(), kHistoryNotSaved);
  EXPECT_EQ(turns_.reset(flow_).error(), kCreateStorage);
  EXPECT_EQ(flow_.saved(), before);
  // A failed reset keeps the error, so the workflow stays paused until a reset can really write
  // its file.
  EXPECT_EQ(flow_.error(), std::string(kHistoryNotSaved));
}

TEST_F(TurnsTest, AReplyEndingInAWithdrawalBlockGivesAProposal) {
  allow_assets();
  const std::string block =
      "```sheet-withdraw\n{\"scope\":\"assets\",\"assets\":[\"ETHUSDT\"],\"reason\":\"ETH is too "
      "volatile\"}\n```";
  // An empty plan in a row means that the text is not compared. The block counts only when it
  // starts on its own line; it is then taken out of the plan, and if nothing else remains its
  // reason takes that place.
  struct Case {
    std::string reply;
    bool proposal;
    std::string plan;
  };
  // 242 sentences of 17 characters make 4,114, so the block starts beyond the 4,096 at which a
  // reply is cut. The line break puts it on its own line, which leaves the length as the only
  // cause for getting no proposal.
  std::string sentences;
  while (sentences.size() < 4'100) sentences += "Some words here. ";
  sentences += "\n";
  const Case cases[] = {
      {block, true, "ETH is too volatile"},
      {"I suggest pausing ETH.\n\n" + block + "\n", true, "I suggest pausing ETH."},
      {"Text " + block, false, ""},
      {sentences + block, false, ""},
  };
  for (const auto& c : cases) {
    const std::uint64_t id = answered(c.reply);
    const ChatTurn& done = turn(id);
    EXPECT_EQ(done.withdrawal_proposal.has_value(), c.proposal) << id;
    if (!c.plan.empty()) {
      EXPECT_EQ(done.plan, c.plan) << id;
    }
    if (c.proposal) {
      // The log stores the plan without the block, so a later reader of the chat never sees the
      // raw JSON.
      EXPECT_EQ(flow_.saved().messages.back().text, c.plan);
      EXPECT_EQ(done.withdrawal_proposal->token.size(), 32U);
      EXPECT_EQ(done.withdrawal_proposal->assets, std::vector<std::string>{"ETHUSDT"});
      EXPECT_EQ(done.withdrawal_proposal->revision, flow_.saved().revision);
    } else {
      EXPECT_EQ(flow_.saved().messages.back().text, done.plan);
    }
  }
  EXPECT_TRUE(turn(4).plan_truncated);
  EXPECT_EQ(turn(4).state, TurnState::answered);

  // A preview turn never gets one.
  const auto preview = turns_.preview(flow_, "Plan");
  turns_.plan_text(*preview, block);
  ASSERT_TRUE(turns_.set_preview(*preview, staged()));
  turns_.finish(flow_, {Intent::preview, *preview}, Outcome::Success);
  EXPECT_FALSE(turn(*preview).withdrawal_proposal);
}

TEST_F(TurnsTest, AProposalIsConfirmedOnceWithItsToken) {
  allow_assets();
  const std::string block =
      "```sheet-withdraw\n{\"scope\":\"all_this_app\",\"reason\":\"Markets are closed\"}\n```";
  const std::uint64_t id = answered(block);
  const std::string token = turn(id).withdrawal_proposal->token;
  const std::uint64_t plain = answered("No withdrawal needed.");

  // The three refusals differ by what is wrong: no such turn, a turn without a proposal, and a
  // proposal whose token does not match.
  EXPECT_EQ(turns_.withdrawal_proposal(flow_, id + 10, token).error(), kProposalNotActive);
  EXPECT_EQ(turns_.withdrawal_proposal(flow_, plain, token).error(), kAskFreshProposal);
  EXPECT_EQ(turns_.withdrawal_proposal(flow_, id, std::string(32, '0')).error(), kProposalChanged);
  // Looking a proposal up does not use it up: requested is still false, and the consume below
  // succeeds.
  const auto checked = turns_.withdrawal_proposal(flow_, id, token);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->scope, chat_withdrawal::WithdrawalScope::all_this_app);
  EXPECT_FALSE(checked->requested);

  const auto consumed = turns_.consume_withdrawal_proposal(flow_, id, token);
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(consumed->requested);
  EXPECT_TRUE(turn(id).withdrawal_proposal->requested);
  // The token is still right here; the request flag set by the first consume is what refuses the
  // second, so one proposal cannot start two withdrawals.
  EXPECT_EQ(turns_.consume_withdrawal_proposal(flow_, id, token).error(), kProposalChanged);

  // A moved revision makes a fresh one stale; so does the workflow error.
  const std::uint64_t next = answered(block);
  const std::string next_token = turn(next).withdrawal_proposal->token;
  EXPECT_NE(next_token, token);
  // Reads the workflow's revision at the time of the call, so the same turn goes from fresh to
  // stale without being changed itself.
  const auto stale = [&](bool error) {
    return turn_json(turn(next), flow_.saved().revision, error)["withdrawalProposal"]["stale"].get<bool>();
  };
  EXPECT_FALSE(stale(false));
  EXPECT_TRUE(stale(true));
  flow_.set_error(std::string(kHistoryNotSaved));
  EXPECT_EQ(turns_.withdrawal_proposal(flow_, next, next_token).error(), kWithdrawalStateUnavailable);
  flow_.clear_error();
  // Withdrawing moves the revision past the one stored in the proposal, and the unused token is
  // then refused as changed.
  ASSERT_TRUE(flow_.withdraw_assets({"BTCUSDT"}));
  EXPECT_TRUE(stale(false));
  EXPECT_EQ(turns_.consume_withdrawal_proposal(flow_, next, next_token).error(), kProposalChanged);
}

TEST_F(TurnsTest, AProposalOfAnotherChatIsNoLongerActive) {
  allow_assets();
  const std::uint64_t id =
      answered("```sheet-withdraw\n{\"scope\":\"assets\",\"assets\":[\"BTCUSDT\"],\"reason\":\"Pause\"}\n```");
  const std::string token = turn(id).withdrawal_proposal->token;
  Saved other = flow_.saved();
  other.conversations.push_back(Conversation{std::nullopt, 2, "New chat", std::nullopt, std::nullopt, false});
  other.next_conversation_id = 3;
  // Only the active chat differs; the turn, its token and the revision are as before. A proposal
  // can be used only from the chat that is open.
  other.active_conversation_id = 2;
  flow_.adopt(other);
  EXPECT_EQ(turns_.withdrawal_proposal(flow_, id, token).error(), kProposalNotActive);
}

TEST_F(TurnsTest, ClosingAChatDropsItsTurnsAndTheirCapturedReplies) {
  const auto id = turns_.start_turn(flow_, "Hello", false);
  turns_.plan_text(*id, "```sheet-withdraw\n{\"scope\":\"all_this_app\",\"reason\":\"Stop\"}\n```");
  turns_.drop_conversation(1);
  EXPECT_TRUE(turns_.all().empty());
  EXPECT_FALSE(turns_.running(1));
  turns_.finish(flow_, {Intent::chat, *id}, Outcome::Success);
  // The late end finds no turn and adds no reply. The one message left is the user's, because
  // drop_conversation clears turns and does not touch the saved log.
  EXPECT_EQ(flow_.saved().messages.size(), 1U);
}

TEST_F(TurnsTest, TheTurnJsonHasItsKeysInTheirOrder) {
  allow_assets();
  const std::uint64_t id = ready();
  // The writer emits keys in the order they are written, whereas a parsed json object sorts them
  // by name, so the order can only be checked on the raw text.
  util::json::TextWriter w;
  write_turn(w, turn(id), flow_.saved().revision, false);
  EXPECT_EQ(
      w.take(),
      R"({"withdrawalProposal":null,"previewStale":false,"conversationId":1,"kind":"preview",)"
      R"("planTruncated":false,"mandateText":"User instruction: Tighten BTC\nPlan: Raise the BTC edge to 0.02.",)"
      R"("id":1,"user":"Tighten BTC","plan":"Raise the BTC edge to 0.02.",)"
      R"("preview":{"assets":[{"edge":0.02,"size":5,"symbol":"BTCUSDT","vol":[0.5,0.5,0.5,0.5,0.5,0.5]}],"reason":"Widen the edge"},)"
      R"("state":"ready","appliedVersion":null,"outcome":"Success"})");
  // A revision one higher than the preview's is enough to mark it stale; the turn itself is
  // untouched.
  EXPECT_TRUE(turn_json(turn(id), flow_.saved().revision + 1, false)["previewStale"].get<bool>());
}

// The risk profile of a fresh workflow's maker risk policy for the given allowed assets.
std::string fresh_profile(std::uint64_t revision) {
  // Adjacent literals join into one string, and the revision is the only part that varies. The
  // keys must stay sorted by name, because the expected text is compared with a dump of a sorted
  // json object.
  return R"({"assets":{},"capMonitoringEnabled":false,"enforcement":"This app only (best effort). )"
         R"(Quote floors apply only when quoteBoundsEnabled; cap monitoring and missing-data pauses )"
         R"(apply only when capMonitoringEnabled. One whole-asset size taper; never raise sizes or )"
         R"(limits; saving never resumes quoting","quoteBoundsEnabled":false,"revision":)" +
         std::to_string(revision) +
         R"(,"totalVega01Usd":null,"units":{"deltaUsd":"USD dollar delta","floorVol":"annual )"
         R"(decimal sigma, 1m/5m/15m/1h/4h/1d","minEdge":"USD per $1 contract; 0.01 is 1 cent",)"
         R"("sizeTaperStartPct":"percent of cap utilization, 0 to 50","vega01Usd":"USD per +1 )"
         R"(annual volatility percentage point"}})";
}

// A fragment for the middle of an object: it ends in a comma and fits right after
// approved_preview, where sorting by name puts it.
constexpr std::string_view kRules =
    R"("catalog_rule":"Only listed assets are tradable. Old mandate text, saved caps and )"
    R"(withdrawals for delisted assets are inert history; do not propose them.",)";
// Belongs between risk_profile and withdrawn_by_you for the same reason.
constexpr std::string_view kWithdrawalRuleText =
    R"("withdrawal_rule":"Only a human Re-enable or Apply plan including an asset may re-enable )"
    R"(it. Never re-add withdrawn assets in live or scheduled runs.",)";

TEST_F(TurnsTest, TheStrategyContextIsExact) {
  // A live run has no turn of its own, so id 0 is passed, and the context falls back to the active
  // chat. The workflow is unused, hence revision 0 and the mode that allows each listed asset.
  EXPECT_EQ(util::json::dump(turns_.prompt_context(flow_, {Intent::live, 0})),
            R"({"approved_preview":null,)" + std::string(kRules) +
                R"("conversation_id":1,"hard_limits":{"allowedAssetMode":"allListed","allowedAssets":[],"maxSizes":{}},)"
                R"("listed_assets":[],"mandate":null,"recent_chat_turns":[],"risk_profile":)" +
                fresh_profile(0) + "," + std::string(kWithdrawalRuleText) + R"("withdrawn_by_you":[]})");
}

TEST_F(TurnsTest, TheApplyContextCarriesTheApprovedPlan) {
  allow_assets();
  // SOLUSDT is neither listed nor allowed, yet it can be withdrawn and shows up in the context.
  ASSERT_TRUE(flow_.withdraw_assets({"SOLUSDT"}));
  const auto chat = turns_.start_turn(flow_, "Talk", false);
  turns_.plan_text(*chat, "Sure.");
  turns_.finish(flow_, {Intent::chat, *chat}, Outcome::Success);
  const std::uint64_t id = ready();
  ASSERT_EQ(turns_.apply(flow_, id, kFingerprint, app_), 1U);

  // The part after the approved plan is the same for both contexts below. The risk profile shows
  // revision 3: one step each for the limits, the withdrawal and the apply. The chat turns added
  // none.
  const std::string common =
      std::string(kRules) +
      R"("conversation_id":1,"hard_limits":{"allowedAssetMode":"selected","allowedAssets":["BTCUSDT","ETHUSDT"],)"
      R"("maxSizes":{"BTCUSDT":10,"ETHUSDT":10}},"listed_assets":["BTCUSDT","ETHUSDT"],)"
      R"("mandate":{"text":"User instruction: Tighten BTC\nPlan: Raise the BTC edge to 0.02.","version":1},)"
      R"("recent_chat_turns":[{"plan":"Sure.","user":"Talk"},{"plan":"Raise the BTC edge to 0.02.","user":"Tighten BTC"}],)"
      R"("risk_profile":)" + fresh_profile(3) + "," + std::string(kWithdrawalRuleText) +
      R"("withdrawn_by_you":["SOLUSDT"]})";
  // Volatilities sort as text here, so 15m comes first and 5m last, unlike the order of durations
  // on the sheet.
  EXPECT_EQ(util::json::dump(turns_.prompt_context(flow_, {Intent::apply, id})),
            R"({"approved_preview":{"assets":{"BTCUSDT":{"edge":0.02,"max_size":5,)"
            R"("vol":{"15m":0.5,"1d":0.5,"1h":0.5,"1m":0.5,"4h":0.5,"5m":0.5}}},"reason":"Widen the edge"},)" +
                common);
  // A chat reply's context has no approved plan even though the chat holds one.
  EXPECT_EQ(util::json::dump(turns_.prompt_context(flow_, {Intent::chat, *chat})),
            R"({"approved_preview":null,)" + common);
}

TEST_F(TurnsTest, AClosedChatsRunHasNoChat) {
  const auto id = turns_.start_turn(flow_, "Hello", false);
  turns_.drop_conversation(1);
  const json context = turns_.prompt_context(flow_, {Intent::chat, *id});
  // The workflow still has chat 1, but the run's turn is gone, so the context names no chat
  // instead of falling back to the active one.
  EXPECT_TRUE(context["conversation_id"].is_null());
  EXPECT_EQ(context["recent_chat_turns"], json::array());
  // This kind of run gets no strategy context at all: the whole value is null, not an object with
  // empty fields.
  EXPECT_TRUE(turns_.prompt_context(flow_, {Intent::take_describe, 1}).is_null());
}

}  // namespace
}  // namespace agent::workflow::turns_test
